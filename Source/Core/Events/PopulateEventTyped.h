#pragma once
// The populator's slot layout, its typed store and its field look-up, inline: SetFieldDataOfType runs
// once per field of an unpackaged event and FieldValue once per field of a packaged one, and inlined into
// those loops they cost no call. Include this where either is called; other users need only
// PopulateEvent.h.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "NtCompat/SizedBuffer.h"
#include "NtCompat/UnicodeString.h"
#include "Source/Core/Events/FieldTypes.h"
#include "Source/Core/Events/PopulateEvent.h"
#include "Source/Core/Memory/Pool.h"

namespace Events {

namespace PopulateDetail {

inline constexpr std::uint32_t kCopyTag = PoolTag("QVpc");
inline constexpr int kNotListed = -1;
// Copies in the room start at this alignment (a string's UTF-16 units need 2; 8 keeps any value fine).
inline constexpr std::size_t kRoomAlignment = 8;

inline int FindListedField(const _EVENT_FIELD_DATA* fields, std::uint16_t count, std::uint16_t id) {
  for (std::uint16_t i = 0; i < count; ++i) {
    if (fields[i].FieldId == id) return i;
  }
  return kNotListed;
}

// Indices are list positions (never negative); taken unsigned, the word and bit are a shift and a mask.
inline bool TestBit(const std::uint64_t* bits, unsigned index) { return (bits[index / 64] >> (index % 64) & 1) != 0; }
inline void SetBit(std::uint64_t* bits, unsigned index) { bits[index / 64] |= std::uint64_t{1} << (index % 64); }

}  // namespace PopulateDetail

struct PopulateEvent::Slot {
  std::uint16_t fieldId;
  std::uint16_t type;
  std::uint32_t reserved;
  union {
    UNICODE_STRING string;
    _SIZED_BUFFER buffer;
    IComponent* reference;
    std::uint8_t scalar[16];
  } value;
};

inline void* PopulateEvent::CopyValue(const void* data, std::size_t length, std::size_t extra) {
  using PopulateDetail::kRoomAlignment;
  const std::size_t bytes = length + extra;
  void* copy;
  if (bytes <= static_cast<std::size_t>(roomEnd_ - roomNext_)) {
    copy = roomNext_;
    const std::size_t taken = (bytes + kRoomAlignment - 1) / kRoomAlignment * kRoomAlignment;
    roomNext_ = taken < static_cast<std::size_t>(roomEnd_ - roomNext_) ? roomNext_ + taken : roomEnd_;
  } else {
    copy = AllocatePool(PagedPool, bytes, PopulateDetail::kCopyTag);
    if (copy == nullptr) return nullptr;
    ++ownedValues_;
  }
  CopyValueBytes(copy, data, length);
  if (extra != 0) std::memset(static_cast<std::uint8_t*>(copy) + length, 0, extra);
  return copy;
}

inline int PopulateEvent::ListedIndex(const _EVENT_FIELD_DATA* fields, std::uint16_t fieldCount,
                                      std::uint16_t fieldId) const {
  if (fields == fields_ && cursor_ < fieldCount_ && fields_[cursor_].FieldId == fieldId) return cursor_;
  return PopulateDetail::FindListedField(fields, fieldCount, fieldId);
}

inline NTSTATUS PopulateEvent::SetFieldDataOfType(std::uint16_t fieldId, std::uint16_t type, std::uint32_t size,
                                                  const void* value) {
  // The same checks as SetFieldData, in the same order, without the look-ups the caller has made.
  std::unique_lock guard(appendLock_, std::defer_lock);
  if (completed_.load(std::memory_order_acquire)) guard.lock();
  if (!typeSet_) return STATUS_UNSUCCESSFUL;
  const int index = ListedIndex(fields_, fieldCount_, fieldId);
  if (index == PopulateDetail::kNotListed) return STATUS_NOT_FOUND;
  if (used_.load(std::memory_order_relaxed) >= fieldCount_) return STATUS_UNSUCCESSFUL;
  return StoreTyped(fields_, index, fieldId, type, size, value);
}

inline NTSTATUS PopulateEvent::StoreTyped(const _EVENT_FIELD_DATA* fields, int index, std::uint16_t fieldId,
                                          std::uint16_t type, std::uint32_t size, const void* value) {
  using PopulateDetail::kNotListed;
  if (size == 0) return STATUS_QV_FIELD_TYPE_HAS_NO_SIZE;
  const std::uint16_t used = used_.load(std::memory_order_relaxed);
  const bool ownList = fields == fields_;
  // Through the event's own list the bitmap answers; a list from another bus may order fields differently.
  const int ownIndex = ownList ? index : PopulateDetail::FindListedField(fields_, fieldCount_, fieldId);
  if (ownList) {
    if (PopulateDetail::TestBit(present_, static_cast<unsigned>(index))) return STATUS_QV_FIELD_ALREADY_PRESENT;
  } else {
    for (std::uint16_t i = 0; i < used; ++i) {
      if (slots_[i].fieldId == fieldId) return STATUS_QV_FIELD_ALREADY_PRESENT;
    }
  }
  if (value == nullptr) {
    return (fields[index].Flags & kEventFieldOptional) != 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
  }

  Slot& slot = slots_[used];
  switch (ClassifyFieldType(type)) {
    case FieldKind::String: {
      const auto* string = static_cast<const UNICODE_STRING*>(value);
      if (string->Length != 0 && string->Buffer == nullptr) return STATUS_INVALID_PARAMETER;
      char16_t* copy = nullptr;
      if (string->Length != 0) {
        copy = static_cast<char16_t*>(CopyValue(string->Buffer, string->Length, sizeof(char16_t)));
        if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
      }
      slot.value.string.Length = string->Length;
      slot.value.string.MaximumLength =
          string->Length <= kMaxFieldStringBytes ? static_cast<std::uint16_t>(string->Length + 2) : string->Length;
      slot.value.string.Buffer = copy;
      break;
    }
    case FieldKind::SizedBuffer: {
      const auto* buffer = static_cast<const _SIZED_BUFFER*>(value);
      if (buffer->Length != 0 && buffer->Buffer == nullptr) return STATUS_INVALID_PARAMETER;
      std::uint8_t* copy = nullptr;
      if (buffer->Length != 0) {
        copy = static_cast<std::uint8_t*>(CopyValue(buffer->Buffer, buffer->Length, 0));
        if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
      }
      slot.value.buffer.Length = buffer->Length;
      slot.value.buffer.Buffer = copy;
      break;
    }
    case FieldKind::UnsupportedReference:
      return STATUS_UNSUCCESSFUL;
    case FieldKind::Reference: {
      IComponent* reference = *static_cast<IComponent* const*>(value);
      if (reference != nullptr) {
        reference->AddRef();
        ++ownedValues_;
      }
      slot.value.reference = reference;
      break;
    }
    case FieldKind::Scalar:
      if (size > kMaxScalarBytes) return STATUS_INVALID_PARAMETER;
      CopyScalar(slot.value.scalar, value, size);
      break;
  }
  slot.fieldId = fieldId;
  slot.type = type;
  if (ownIndex != kNotListed) {
    PopulateDetail::SetBit(present_, static_cast<unsigned>(ownIndex));
    ++presentCount_;
    if (ownList) cursor_ = static_cast<std::uint16_t>(ownIndex + 1);
  }
  // The slot is complete before the release store makes it visible.
  used_.store(static_cast<std::uint16_t>(used + 1), std::memory_order_release);
  return STATUS_SUCCESS;
}

inline void* PopulateEvent::FieldValue(std::uint16_t fieldId) {
  if (fieldId == kEventTypeFieldId) return &type_;
  const std::uint16_t used = used_.load(std::memory_order_acquire);
  std::uint16_t at = scanHint_.load(std::memory_order_relaxed);
  if (at >= used) at = 0;
  // Every slot once, from the hint round to it; an id has one slot at most, so where the scan starts
  // does not change what it finds.
  for (std::uint16_t seen = 0; seen < used; ++seen) {
    if (slots_[at].fieldId == fieldId) {
      scanHint_.store(static_cast<std::uint16_t>(at + 1), std::memory_order_relaxed);
      return &slots_[at].value;
    }
    if (++at == used) at = 0;
  }
  return nullptr;
}

}  // namespace Events
