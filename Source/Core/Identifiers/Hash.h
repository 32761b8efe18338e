#pragma once
// The hash component: one plain digest behind the IHashAlgorithm2 interface (7001), also answering
// IComponent (1000).

#include "Source/Core/Identifiers/ComponentInterface.h"
#include "Source/Core/Identifiers/PlainHash.h"

namespace Crypto {

constexpr std::uint32_t CLSID_Hash = 0x40A;
constexpr std::uint32_t IID_IHashAlgorithm2 = 7001;

class IHashAlgorithm2 : public IQvInterface {
 public:
  // Slot order as the interface defines it.
  virtual NTSTATUS Initialize(std::uint32_t algorithm) = 0;
  virtual NTSTATUS GetHashSize(std::uint32_t* size) = 0;
  virtual NTSTATUS CalculateHash(const _SIZED_BUFFER* buffer, _SIZED_BUFFER** digest) = 0;
  virtual NTSTATUS Update(const _SIZED_BUFFER* buffer) = 0;
  virtual NTSTATUS Finalize(_SIZED_BUFFER** digest) = 0;
};

class Hash final : public QvRefCounted<IHashAlgorithm2> {
 public:
  // A new instance holding one reference; no memory: STATUS_INSUFFICIENT_RESOURCES.
  static NTSTATUS Create(Hash** out);

  NTSTATUS QueryInterface(std::uint32_t interfaceId, void** out) override;
  NTSTATUS Initialize(std::uint32_t algorithm) override { return hash_.Initialize(algorithm); }
  NTSTATUS GetHashSize(std::uint32_t* size) override { return hash_.GetHashSize(size); }
  NTSTATUS CalculateHash(const _SIZED_BUFFER* buffer, _SIZED_BUFFER** digest) override {
    return hash_.CalculateHash(buffer, digest);
  }
  NTSTATUS Update(const _SIZED_BUFFER* buffer) override { return hash_.Update(buffer); }
  NTSTATUS Finalize(_SIZED_BUFFER** digest) override { return hash_.Finalize(digest); }

 private:
  Hash() = default;
  ~Hash() override = default;

  PlainHash hash_;
};

}  // namespace Crypto
