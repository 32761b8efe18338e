#pragma once
// The file-hash component: SHA-256 and MD5 digests of a file in one pass of 64 KiB reads, behind the
// IFileHash interface (5000), also answering IComponent (1000).

#include "Source/Core/Identifiers/ComponentInterface.h"

#include "NtCompat/UnicodeString.h"

#include <cstdint>

namespace Utils {

constexpr std::uint32_t CLSID_FileHash = 0x3F2;
constexpr std::uint32_t IID_IFileHash = 5000;

// Selector and digest slots, by index.
constexpr int QV_FILE_HASH_SHA256 = 0;
constexpr int QV_FILE_HASH_SHA1 = 1;  // not computed by the file hash: selecting it is refused
constexpr int QV_FILE_HASH_MD5 = 2;
constexpr int QV_FILE_HASH_SLOTS = 3;
constexpr std::size_t QV_FILE_HASH_READ_SIZE = 65536;

class IFileHash : public IQvInterface {
 public:
  // Reads the file from its current position. For every index whose selector byte is non-zero the
  // caller passes a digest buffer with room for the digest and a length slot.
  virtual NTSTATUS CalculateFileHash(int descriptor, const std::uint8_t* selectors, std::uint8_t* const* digests,
                                     std::uint16_t* const* lengths) = 0;
  // Opens the file read-only, runs CalculateFileHash and closes it; an open failure is returned.
  virtual NTSTATUS CalculateFileHashByPath(const UNICODE_STRING* path, const std::uint8_t* selectors,
                                           std::uint8_t* const* digests, std::uint16_t* const* lengths) = 0;
};

class FileHash final : public QvRefCounted<IFileHash> {
 public:
  // A new instance holding one reference.
  static NTSTATUS Create(FileHash** out);

  NTSTATUS QueryInterface(std::uint32_t interfaceId, void** out) override;
  NTSTATUS CalculateFileHash(int descriptor, const std::uint8_t* selectors, std::uint8_t* const* digests,
                             std::uint16_t* const* lengths) override;
  NTSTATUS CalculateFileHashByPath(const UNICODE_STRING* path, const std::uint8_t* selectors,
                                   std::uint8_t* const* digests, std::uint16_t* const* lengths) override;

 private:
  FileHash() = default;
  ~FileHash() override = default;
};

}  // namespace Utils
