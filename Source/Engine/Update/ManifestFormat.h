#pragma once
// Update manifests: a header (version 1: 12 bytes, version 2: 22 bytes, magic 0xEEABEDFE) and 90-byte
// records whose variable parts are blob references (u16 length, u32 offset from the start of the file,
// 4 reserved bytes) into the bytes after the record. All fields little-endian.

#include "NtCompat/Status.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace Actors::Update {

inline constexpr std::uint32_t kManifestMagic = 0xEEABEDFE;
inline constexpr std::size_t kHeaderV1Size = 12;
inline constexpr std::size_t kHeaderV2Size = 22;
inline constexpr std::size_t kRecordSize = 90;
inline constexpr std::size_t kBlobRefSize = 10;
inline constexpr std::size_t kMinManifestFileSize = 102;
inline constexpr std::size_t kMaxManifestFileSize = 0x40000;
inline constexpr std::uint32_t kRecordFlagDownload = 4;

// Not a manifest of the version tried (also: file size out of bounds).
inline constexpr NTSTATUS STATUS_QV_NOT_A_MANIFEST = QvStatus(0xE000001E);

// Offsets of a record's fields.
enum RecordField : std::size_t {
  kFlags = 0,
  kCompletionEventId = 4,
  kServer = 8,
  kPort = 18,
  kPath = 20,
  kTargetName = 30,
  kEncryptedSha256 = 40,
  kPlaintextSha256 = 50,
  kSymmetricKey = 60,
  kInitializationVector = 70,
  kFurtherBlob = 80,
};

// Blob references that must always be valid, in record order; the one at kFurtherBlob is checked only
// when its length is non-zero.
inline constexpr std::size_t kRequiredBlobs[] = {kServer,          kPath,           kTargetName,  kEncryptedSha256,
                                                 kPlaintextSha256, kSymmetricKey,   kInitializationVector};

NTSTATUS ValidateManifestV2(std::span<const std::uint8_t> image);
NTSTATUS ValidateManifestV1(std::span<const std::uint8_t> image);
// The version 2 image of a valid version 1 manifest (10 bytes longer, every non-zero blob offset
// moved by 10).
NTSTATUS ConvertManifestV1ToV2(std::span<const std::uint8_t> v1, std::vector<std::uint8_t>* v2);

// A validated version 2 image, read field by field.
class ManifestView {
 public:
  explicit ManifestView(std::span<const std::uint8_t> image) : image_(image) {}
  std::uint16_t RecordCount() const;
  std::uint32_t Flags(std::size_t record) const;
  std::uint32_t CompletionEventId(std::size_t record) const;
  std::uint16_t Port(std::size_t record) const;
  std::span<const std::uint8_t> Blob(std::size_t record, RecordField field) const;
  std::string_view Text(std::size_t record, RecordField field) const;

 private:
  std::size_t RecordStart(std::size_t record) const;
  std::span<const std::uint8_t> image_;
};

}  // namespace Actors::Update
