#include "Source/Engine/Update/ManifestFormat.h"

#include <algorithm>
#include <limits>

namespace Actors::Update {
namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint16_t U16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t U32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

void PutU16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void PutU32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One blob reference of the record at `recordStart`: its bytes lie after the record and within the file.
NTSTATUS CheckBlob(std::span<const std::uint8_t> image, std::uint64_t recordEnd, std::size_t refAt) {
  const std::uint64_t length = U16(image, refAt);
  const std::uint64_t offset = U32(image, refAt + 2);
  if (offset + length > kU32Max) return STATUS_INTEGER_OVERFLOW;
  if (offset < recordEnd || offset > image.size() || offset + length > image.size()) return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

// The records of a manifest, `count` of them from `firstRecord`, whole and with valid blob references.
NTSTATUS CheckRecords(std::span<const std::uint8_t> image, std::uint64_t firstRecord, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t start = firstRecord + static_cast<std::uint64_t>(kRecordSize) * i;
    const std::uint64_t end = start + kRecordSize;
    if (end > kU32Max) return STATUS_INTEGER_OVERFLOW;
    if (end > image.size()) return STATUS_UNSUCCESSFUL;
    for (std::size_t field : kRequiredBlobs) {
      NTSTATUS status = CheckBlob(image, end, static_cast<std::size_t>(start) + field);
      if (!NT_SUCCESS(status)) return status;
    }
    const std::size_t further = static_cast<std::size_t>(start) + kFurtherBlob;
    if (U16(image, further) != 0) {
      NTSTATUS status = CheckBlob(image, end, further);
      if (!NT_SUCCESS(status)) return status;
    }
  }
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ValidateManifestV2(std::span<const std::uint8_t> image) {
  if (image.size() < kHeaderV2Size || U16(image, 0) != 0 || U16(image, 2) != 2 || U32(image, 6) != kManifestMagic) {
    return STATUS_QV_NOT_A_MANIFEST;
  }
  const std::uint32_t recordCount = U16(image, 10);
  const std::uint64_t auxCount = U16(image, 12);
  const std::uint64_t recordOffset = U32(image, 14);
  const std::uint64_t auxOffset = U32(image, 18);
  if (auxOffset > image.size()) return STATUS_UNSUCCESSFUL;
  if (auxCount != 0) {
    if (auxOffset < kHeaderV2Size) return STATUS_UNSUCCESSFUL;
    if (auxOffset + 8 * auxCount > kU32Max) return STATUS_INTEGER_OVERFLOW;
    if (auxOffset + 8 * auxCount > image.size()) return STATUS_UNSUCCESSFUL;
  }
  if (recordCount == 0 || recordOffset > image.size()) return STATUS_UNSUCCESSFUL;
  return CheckRecords(image, recordOffset, recordCount);
}

NTSTATUS ValidateManifestV1(std::span<const std::uint8_t> image) {
  if (image.size() < kMinManifestFileSize || U16(image, 0) != 0 || U32(image, 2) != 1 ||
      U32(image, 6) != kManifestMagic) {
    return STATUS_QV_NOT_A_MANIFEST;
  }
  const std::uint32_t recordCount = U16(image, 10);
  if (recordCount == 0) return STATUS_UNSUCCESSFUL;
  return CheckRecords(image, kHeaderV1Size, recordCount);
}

NTSTATUS ConvertManifestV1ToV2(std::span<const std::uint8_t> v1, std::vector<std::uint8_t>* v2) {
  NTSTATUS status = ValidateManifestV1(v1);
  if (!NT_SUCCESS(status)) return status;
  constexpr std::size_t kGrowth = kHeaderV2Size - kHeaderV1Size;
  std::vector<std::uint8_t> out(v1.size() + kGrowth, 0);
  PutU16(out, 0, 0);
  PutU16(out, 2, 2);
  PutU16(out, 4, 0);
  PutU32(out, 6, U32(v1, 6));
  PutU16(out, 10, U16(v1, 10));
  PutU16(out, 12, 0);
  PutU32(out, 14, static_cast<std::uint32_t>(kHeaderV2Size));
  PutU32(out, 18, 0);
  std::copy(v1.begin() + kHeaderV1Size, v1.end(), out.begin() + kHeaderV2Size);
  constexpr std::size_t kBlobs[] = {kServer,          kPath,         kTargetName,           kEncryptedSha256,
                                    kPlaintextSha256, kSymmetricKey, kInitializationVector, kFurtherBlob};
  for (std::size_t i = 0; i < U16(v1, 10); ++i) {
    const std::size_t record = kHeaderV2Size + kRecordSize * i;
    for (std::size_t field : kBlobs) {
      const std::uint64_t offset = U32(out, record + field + 2);
      if (offset == 0) continue;
      // An unused further blob (length 0) is not checked and may hold any offset.
      if (offset + kGrowth > kU32Max) return STATUS_INTEGER_OVERFLOW;
      PutU32(out, record + field + 2, static_cast<std::uint32_t>(offset + kGrowth));
    }
  }
  *v2 = std::move(out);
  return STATUS_SUCCESS;
}

std::uint16_t ManifestView::RecordCount() const { return U16(image_, 10); }

std::size_t ManifestView::RecordStart(std::size_t record) const { return U32(image_, 14) + kRecordSize * record; }

std::uint32_t ManifestView::Flags(std::size_t record) const { return U32(image_, RecordStart(record) + kFlags); }

std::uint32_t ManifestView::CompletionEventId(std::size_t record) const {
  return U32(image_, RecordStart(record) + kCompletionEventId);
}

std::uint16_t ManifestView::Port(std::size_t record) const { return U16(image_, RecordStart(record) + kPort); }

std::span<const std::uint8_t> ManifestView::Blob(std::size_t record, RecordField field) const {
  const std::size_t ref = RecordStart(record) + field;
  const std::size_t length = U16(image_, ref);
  if (length == 0) return {};
  return image_.subspan(U32(image_, ref + 2), length);
}

std::string_view ManifestView::Text(std::size_t record, RecordField field) const {
  auto blob = Blob(record, field);
  return {reinterpret_cast<const char*>(blob.data()), blob.size()};
}

}  // namespace Actors::Update
