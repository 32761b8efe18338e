// A tag state in a storage record: the bitmap in attribute GUID_BITMAP_0, the array in GUID_LONG_TAGS.

#include "Source/Core/Memory/Pool.h"
#include "Source/Core/Tags/TagRecord.h"
#include "Source/Core/Tags/TagState.h"

#include <bit>
#include <cstring>

namespace Tags {

namespace {

static_assert(std::endian::native == std::endian::little, "stored tags are little-endian");

constexpr std::uint32_t kPoolTag = PoolTag("QVtr");

// The descriptor entry of the attribute named `guid`: STATUS_NOT_FOUND when the definition lacks it,
// STATUS_INVALID_PARAMETER when the descriptor has no entry at its position.
NTSTATUS FindAttribute(const _STM_RECORD_DEFINITION* definition, const _STM_RECORD_DESCRIPTOR* descriptor,
                       const GUID& guid, std::uint32_t* index) {
  if (definition == nullptr || descriptor == nullptr) return STATUS_INVALID_PARAMETER;
  if (definition->FieldCount != 0 && definition->Fields == nullptr) return STATUS_INVALID_PARAMETER;
  for (std::uint32_t i = 0; i < definition->FieldCount; ++i) {
    if (definition->Fields[i].FieldGuid == guid) {
      if (i >= descriptor->FieldCount || descriptor->Fields == nullptr) return STATUS_INVALID_PARAMETER;
      *index = i;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_NOT_FOUND;
}

// The fields of the bitmap and array attributes, which must be two different fields.
NTSTATUS FindTagAttributes(const _STM_RECORD_DEFINITION* definition, const _STM_RECORD_DESCRIPTOR* descriptor,
                           std::uint32_t* bitmapIndex, std::uint32_t* arrayIndex) {
  NTSTATUS status = FindAttribute(definition, descriptor, GUID_BITMAP_0, bitmapIndex);
  if (NT_SUCCESS(status)) status = FindAttribute(definition, descriptor, GUID_LONG_TAGS, arrayIndex);
  if (!NT_SUCCESS(status)) return status;
  return *bitmapIndex == *arrayIndex ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

// What one attribute will hold, prepared before any descriptor changes.
struct PendingAttribute {
  _STM_DATA_DESCRIPTOR* target;
  const void* bytes;
  std::uint32_t length;
  void* newBuffer;  // allocated when the target's buffer is too small
};

// An empty part keeps a buffer all the same: a store skips a field with neither buffer nor length as
// never set, and would keep the tags it stored before instead of emptying them.
NTSTATUS Prepare(PendingAttribute& pending) {
  _STM_DATA_DESCRIPTOR& d = *pending.target;
  pending.newBuffer = nullptr;
  if (d.Buffer != nullptr && d.BufferLength >= pending.length) return STATUS_SUCCESS;
  pending.newBuffer = AllocatePool(PagedPool, pending.length, kPoolTag);
  return pending.newBuffer != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// The target's buffer is null or a pool block (see _STM_RECORD_DESCRIPTOR): a new buffer replaces it.
// BufferLength is set to the value's length, which is what a store writes (0: an empty value).
void Commit(PendingAttribute& pending) {
  _STM_DATA_DESCRIPTOR& d = *pending.target;
  if (pending.newBuffer != nullptr) {
    FreePool(d.Buffer, kPoolTag);
    d.Buffer = pending.newBuffer;
  }
  if (pending.length != 0) std::memcpy(d.Buffer, pending.bytes, pending.length);
  d.BufferLength = pending.length;
  d.DataLength = pending.length;
}

// The bytes a read left in a descriptor: never more than its buffer holds.
NTSTATUS StoredBytes(const _STM_DATA_DESCRIPTOR& d, const std::uint8_t** bytes, std::uint32_t* length) {
  if (d.DataLength > d.BufferLength || (d.DataLength != 0 && d.Buffer == nullptr)) return STATUS_QV_BAD_TAG_RECORD;
  *bytes = static_cast<const std::uint8_t*>(d.Buffer);
  *length = d.DataLength;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS TagState::WriteTags(const _STM_RECORD_DEFINITION* definition, _STM_RECORD_DESCRIPTOR* descriptor) const {
  std::uint32_t bitmapIndex = 0;
  std::uint32_t arrayIndex = 0;
  NTSTATUS status = FindTagAttributes(definition, descriptor, &bitmapIndex, &arrayIndex);
  if (!NT_SUCCESS(status)) return status;

  const bool bitmapUsed = hasBitmap_ && bitmap_.AnySet();
  PendingAttribute parts[2] = {
      {&descriptor->Fields[bitmapIndex], bitmapUsed ? bitmap_.Bytes() : nullptr, bitmapUsed ? kStoredBitmapLength : 0,
       nullptr},
      {&descriptor->Fields[arrayIndex], array_.Data(), array_.Count() * Array::kElementLength, nullptr},
  };
  for (PendingAttribute& part : parts) {
    status = Prepare(part);
    if (!NT_SUCCESS(status)) {
      for (PendingAttribute& prepared : parts) FreePool(prepared.newBuffer, kPoolTag);
      return status;
    }
  }
  for (PendingAttribute& part : parts) Commit(part);
  return STATUS_SUCCESS;
}

NTSTATUS TagState::AddTagsFromRecord(const _STM_RECORD_DEFINITION* definition,
                                     const _STM_RECORD_DESCRIPTOR* descriptor) {
  std::uint32_t bitmapIndex = 0;
  std::uint32_t arrayIndex = 0;
  NTSTATUS status = FindTagAttributes(definition, descriptor, &bitmapIndex, &arrayIndex);
  if (!NT_SUCCESS(status)) return status;
  return LoadRecordParts(descriptor->Fields[bitmapIndex], descriptor->Fields[arrayIndex]);
}

NTSTATUS TagState::LoadRecordParts(const _STM_DATA_DESCRIPTOR& bitmapPart, const _STM_DATA_DESCRIPTOR& arrayPart) {
  const std::uint8_t* bitmapBytes = nullptr;
  const std::uint8_t* arrayBytes = nullptr;
  std::uint32_t bitmapLength = 0;
  std::uint32_t arrayLength = 0;
  NTSTATUS status = StoredBytes(bitmapPart, &bitmapBytes, &bitmapLength);
  if (NT_SUCCESS(status)) status = StoredBytes(arrayPart, &arrayBytes, &arrayLength);
  if (!NT_SUCCESS(status)) return status;
  if ((bitmapLength != 0 && bitmapLength != kStoredBitmapLength) || arrayLength % Array::kElementLength != 0) {
    return STATUS_QV_BAD_TAG_RECORD;
  }

  TagState* fresh = nullptr;
  status = Create(&fresh);
  if (!NT_SUCCESS(status)) return status;
  if (bitmapLength != 0) {
    status = fresh->EnsureBitmap();
    for (std::uint32_t bit = 0; NT_SUCCESS(status) && bit < kBitmapTagCount; ++bit) {
      if ((bitmapBytes[bit / 8] >> (bit % 8)) & 1u) status = fresh->bitmap_.SetBit(bit);
    }
  }
  const std::uint32_t count = arrayLength / Array::kElementLength;
  if (NT_SUCCESS(status) && count != 0) status = fresh->array_.Reserve(count);
  for (std::uint32_t i = 0; NT_SUCCESS(status) && i < count; ++i) {
    std::uint64_t tag;
    std::memcpy(&tag, arrayBytes + i * Array::kElementLength, sizeof(tag));
    // A small tag belongs in the bitmap, and a key is held once: a tag with further bits over a key
    // whose bit is set would be the same tag twice.
    if (IsBitmapTag(tag) || (HasSmallKey(tag) && fresh->HasBit(TagOrderKey(tag)))) {
      status = STATUS_INVALID_PARAMETER;
    } else {
      status = fresh->array_.Append(tag);  // refuses elements that are not strictly ascending
    }
  }
  if (NT_SUCCESS(status)) status = fresh->AddState(*this);
  if (NT_SUCCESS(status)) Swap(*fresh);
  fresh->Release();
  return status;
}

}  // namespace Tags
