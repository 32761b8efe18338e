#pragma once
// The file-hash component (class 0x3F2, a new object per creation): SHA-256 and MD5 digests of a file
// in one pass of 64 KiB reads, behind the IFileHash interface (5000), also answering IComponent (1000).

#include "NtCompat/UnicodeString.h"
#include "Source/Core/Component/ComponentBase.h"
#include "Source/Core/Component/Interfaces.h"

#include <cstddef>
#include <cstdint>

namespace Utils {

// Selector and digest slots, by index.
constexpr int QV_FILE_HASH_SHA256 = 0;
constexpr int QV_FILE_HASH_SHA1 = 1;  // not computed by the file hash: selecting it is refused
constexpr int QV_FILE_HASH_MD5 = 2;
constexpr int QV_FILE_HASH_SLOTS = 3;
constexpr std::size_t QV_FILE_HASH_READ_SIZE = 65536;

struct IFileHash : IComponent {
  static constexpr std::uint32_t kInterfaceId = 5000;
  // Reads the file from its current position. For every index whose selector byte is non-zero the
  // caller passes a digest buffer with room for the digest and a length slot.
  virtual NTSTATUS CalculateFileHash(int descriptor, const std::uint8_t* selectors, std::uint8_t* const* digests,
                                     std::uint16_t* const* lengths) = 0;
  // Opens the file read-only, runs CalculateFileHash and closes it; an open failure is returned.
  virtual NTSTATUS CalculateFileHashByPath(const UNICODE_STRING* path, const std::uint8_t* selectors,
                                           std::uint8_t* const* digests, std::uint16_t* const* lengths) = 0;
};

class FileHash final : public IFileHash, public virtual CoreComponent {
 public:
  // The class-table factory: a new file hash's IComponent with one reference. The configuration
  // context may be null.
  static NTSTATUS CreateInstance(void* configurationContext, IComponent** out);

  std::uint32_t AddRef() override { return AddRefImpl(); }
  std::uint32_t Release() override { return ReleaseImpl(); }
  std::uint32_t GetRefCountUnsafe() override { return RefCountImpl(); }
  void* GetConfigurationContext() override { return ContextImpl(); }
  NTSTATUS QueryInterface(std::uint32_t interfaceId, void** out) override;
  NTSTATUS CalculateFileHash(int descriptor, const std::uint8_t* selectors, std::uint8_t* const* digests,
                             std::uint16_t* const* lengths) override;
  NTSTATUS CalculateFileHashByPath(const UNICODE_STRING* path, const std::uint8_t* selectors,
                                   std::uint8_t* const* digests, std::uint16_t* const* lengths) override;

 private:
  explicit FileHash(void* configurationContext) : CoreComponent(configurationContext) {}
  ~FileHash() override = default;
};

}  // namespace Utils
