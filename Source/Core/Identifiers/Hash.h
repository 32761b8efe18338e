#pragma once
// The hash component (class 0x40A, created one per call in paged memory): one plain digest behind
// IHashAlgorithm2 (7001), also answering IComponent (1000).

#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/Component/Interfaces.h"
#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/Identifiers/PlainHash.h"

namespace Crypto {

struct IHashAlgorithm2 : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kHashAlgorithm2;
  // Slot order as the interface defines it.
  virtual NTSTATUS Initialize(std::uint32_t algorithm) = 0;
  virtual NTSTATUS GetHashSize(std::uint32_t* size) = 0;
  virtual NTSTATUS CalculateHash(const _SIZED_BUFFER* buffer, _SIZED_BUFFER** digest) = 0;
  virtual NTSTATUS Update(const _SIZED_BUFFER* buffer) = 0;
  virtual NTSTATUS Finalize(_SIZED_BUFFER** digest) = 0;
};

class Hash final : public QVComponent<IHashAlgorithm2> {
 public:
  NTSTATUS Initialize(std::uint32_t algorithm) override { return hash_.Initialize(algorithm); }
  NTSTATUS GetHashSize(std::uint32_t* size) override { return hash_.GetHashSize(size); }
  NTSTATUS CalculateHash(const _SIZED_BUFFER* buffer, _SIZED_BUFFER** digest) override {
    return hash_.CalculateHash(buffer, digest);
  }
  NTSTATUS Update(const _SIZED_BUFFER* buffer) override { return hash_.Update(buffer); }
  NTSTATUS Finalize(_SIZED_BUFFER** digest) override { return hash_.Finalize(digest); }

 private:
  explicit Hash(void* configurationContext) : QVComponent(configurationContext) {}
  ~Hash() override = default;

  friend struct ActivatableClass<Hash, kActivationPaged>;

  PlainHash hash_;
};

// The class-table factory: a new hash's IComponent with one reference.
using HashClass = ActivatableClass<Hash, kActivationPaged>;

}  // namespace Crypto
