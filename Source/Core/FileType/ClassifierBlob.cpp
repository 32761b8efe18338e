#include "Source/Core/FileType/ClassifierBlob.h"

#include "Source/Core/FileType/ByteReader.h"

namespace Classification {
namespace {

using Utils::Bytes::Le16;
using Utils::Bytes::Le32;
using Utils::Bytes::Le64;

// The address in a pointer slot, as an offset into the blob when [address, address + size) lies inside
// it; false otherwise.
bool InBlob(std::uint64_t base, std::uint64_t length, std::uint64_t address, std::uint64_t size,
            std::uint64_t* offset) {
  if (address < base) return false;
  const std::uint64_t at = address - base;
  if (!Utils::Bytes::Fits(at, size, length)) return false;
  *offset = at;
  return true;
}

NTSTATUS ValidateTagValues(const std::uint8_t* blob, std::uint64_t base, std::uint64_t length,
                           const std::uint8_t* tagValues) {
  const std::uint16_t count = Le16(tagValues);
  if (count == 0) return STATUS_SUCCESS;
  std::uint64_t items = 0;
  if (!InBlob(base, length, Le64(tagValues + 2), std::uint64_t{count} * kTagItemSize, &items)) {
    return STATUS_INVALID_PARAMETER;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* item = blob + items + std::uint64_t{i} * kTagItemSize;
    std::uint64_t value = 0;
    if (!InBlob(base, length, Le64(item + 4), Le16(item + 2), &value)) return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ClassifierBlob::Validate(const std::uint8_t* blob, std::uint64_t length, std::uint64_t base) {
  if (blob == nullptr || length < kClassifierBlobHeaderSize) return STATUS_QV_CONFIG_TOO_SMALL;
  if (Le32(blob) != kClassifierBlobVersion) return STATUS_QV_CONFIG_BAD_VERSION;
  const std::uint32_t count = Le32(blob + 4);
  if (count == 0) return STATUS_SUCCESS;
  std::uint64_t entries = 0;
  if (Le64(blob + 8) == 0 ||
      !InBlob(base, length, Le64(blob + 8), std::uint64_t{count} * kClassifierEntrySize, &entries)) {
    return STATUS_INVALID_PARAMETER;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* entry = blob + entries + std::uint64_t{i} * kClassifierEntrySize;
    const std::uint16_t hashLength = Le16(entry + kTagValuesSize);
    const std::uint64_t hashAddress = Le64(entry + 12);
    std::uint64_t hash = 0;
    if (hashLength == 0 || hashAddress == 0 || !InBlob(base, length, hashAddress, hashLength, &hash)) {
      return STATUS_INVALID_PARAMETER;
    }
    const NTSTATUS status = ValidateTagValues(blob, base, length, entry);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

std::uint32_t ClassifierBlob::Count() const { return Le32(blob_ + 4); }

ClassifierEntry ClassifierBlob::Entry(std::uint32_t index) const {
  const std::uint64_t entries = Le64(blob_ + 8) - base_;
  const std::uint8_t* entry = blob_ + entries + std::uint64_t{index} * kClassifierEntrySize;
  const std::uint64_t hash = Le64(entry + 12) - base_;
  return {entry, {blob_ + hash, Le16(entry + kTagValuesSize)}};
}

}  // namespace Classification
