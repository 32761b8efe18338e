#include "Source/Core/Tags/TagState.h"

#include "Source/Core/Tags/ITagCollection.h"

#include <cstring>
#include <new>
#include <utility>

namespace Tags {

namespace {

constexpr std::uint8_t kPhaseBitmap = 0;
constexpr std::uint8_t kPhaseArray = 1;

NTSTATUS EndOf(_QV_TAG_ENUMERATION* context) {
  context->Done = 1;
  return STATUS_NO_MORE_ENTRIES;
}

// Moves the walk to the array element at `position` (the first of a key that is not small), or ends it
// when there is none.
NTSTATUS StartArrayPhase(const Array& array, std::uint32_t position, _QV_TAG_ENUMERATION* context, std::uint64_t* tag) {
  context->Phase = kPhaseArray;
  if (position >= array.Count()) return EndOf(context);
  context->Position = position;
  *tag = array.At(position);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS TagState::Create(TagState** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = new (std::nothrow) TagState();
  return *out != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS TagState::CreateCopy(const TagState& source, TagState** out) {
  NTSTATUS status = Create(out);
  if (!NT_SUCCESS(status)) return status;
  status = (*out)->AddState(source);
  if (!NT_SUCCESS(status)) {
    (*out)->Release();
    *out = nullptr;
  }
  return status;
}

std::uint32_t TagState::AddRef() { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }

std::uint32_t TagState::Release() {
  std::uint32_t left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

NTSTATUS TagState::EnsureBitmap() {
  if (hasBitmap_) return STATUS_SUCCESS;
  NTSTATUS status = bitmap_.Initialize(0, kBitmapTagCount);
  if (NT_SUCCESS(status)) hasBitmap_ = true;
  return status;
}

bool TagState::NextSmallKeyTag(std::uint64_t fromKey, std::uint64_t* tag) const {
  if (fromKey >= kBitmapTagCount) return false;
  const std::uint32_t bit = hasBitmap_ ? bitmap_.FindFirstSet(static_cast<std::int64_t>(fromKey)) : Bitmap::kNotFound;
  const std::uint32_t position = array_.LowerBound(fromKey, nullptr);
  if (position < array_.Count() && HasSmallKey(array_.At(position)) &&
      (bit == Bitmap::kNotFound || TagOrderKey(array_.At(position)) < bit)) {
    *tag = array_.At(position);
    return true;
  }
  if (bit == Bitmap::kNotFound) return false;
  *tag = bit;
  return true;
}

NTSTATUS TagState::AddTag(std::uint64_t tag) {
  // One tag per key: a tag of a key already present in either part is not added again.
  if (Exists(tag)) return STATUS_SUCCESS;
  if (IsBitmapTag(tag)) {
    NTSTATUS status = EnsureBitmap();
    if (!NT_SUCCESS(status)) return status;
    return bitmap_.SetBit(static_cast<std::int64_t>(tag));
  }
  return array_.Insert(tag);
}

NTSTATUS TagState::AddTags(const _QV_TAG* const* tags, std::uint32_t count) {
  if (count == 0) return STATUS_SUCCESS;
  if (tags == nullptr) return STATUS_INVALID_PARAMETER;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (tags[i] == nullptr) return STATUS_INVALID_PARAMETER;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    NTSTATUS status = AddTag(tags[i]->Value);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS TagState::AddTagValues(const _TAG_VALUES* values) {
  if (values == nullptr) return STATUS_INVALID_PARAMETER;
  const std::uint16_t count = values->Count;
  const _TAG_VALUE* items = values->Values;
  if (count == 0) return STATUS_SUCCESS;
  if (items == nullptr) return STATUS_QV_BAD_TAG_VALUE;
  for (std::uint16_t i = 0; i < count; ++i) {
    const _TAG_VALUE& item = items[i];
    if (item.Type != kTagValueTypeU64 || item.Length != sizeof(std::uint64_t) || item.Value == nullptr) {
      return STATUS_QV_BAD_TAG_VALUE;
    }
  }
  for (std::uint16_t i = 0; i < count; ++i) {
    std::uint64_t tag;
    std::memcpy(&tag, items[i].Value, sizeof(tag));  // blob values need not be aligned
    NTSTATUS status = AddTag(tag);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS TagState::AddState(const TagState& other) {
  if (&other == this) return STATUS_SUCCESS;
  if (other.hasBitmap_ && other.bitmap_.AnySet()) {
    NTSTATUS status = EnsureBitmap();
    if (!NT_SUCCESS(status)) return status;
    bitmap_.SetBits(other.bitmap_);
    // Keys that this array already holds with further bits keep that tag rather than gain a bit.
    const std::uint32_t small = FirstLargeKeyPosition();
    for (std::uint32_t i = 0; i < small; ++i) bitmap_.ClearBit(static_cast<std::int64_t>(TagOrderKey(array_.At(i))));
  }
  for (std::uint32_t i = 0; i < other.array_.Count(); ++i) {
    NTSTATUS status = AddTag(other.array_.At(i));
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

void TagState::RemoveTag(std::uint64_t tag) {
  // The key may be held by either part (never both).
  if (HasSmallKey(tag) && hasBitmap_) bitmap_.ClearBit(static_cast<std::int64_t>(TagOrderKey(tag)));
  array_.Remove(tag);
}

NTSTATUS TagState::RemoveTags(const _QV_TAG* const* tags, std::uint32_t count) {
  if (count == 0) return STATUS_SUCCESS;
  if (tags == nullptr) return STATUS_INVALID_PARAMETER;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (tags[i] == nullptr) return STATUS_INVALID_PARAMETER;
  }
  for (std::uint32_t i = 0; i < count; ++i) RemoveTag(tags[i]->Value);
  return STATUS_SUCCESS;
}

void TagState::RemoveState(const TagState& other) {
  if (&other == this) {
    RemoveAll();
    return;
  }
  if (other.hasBitmap_ && other.bitmap_.AnySet()) {
    if (hasBitmap_ && bitmap_.AnySet()) bitmap_.ClearBits(other.bitmap_);
    // Tags of this array with further bits over a key of the other's bitmap are the same tags.
    for (std::uint32_t i = FirstLargeKeyPosition(); i-- > 0;) {
      const std::uint64_t tag = array_.At(i);
      if (other.bitmap_.TestBit(static_cast<std::int64_t>(TagOrderKey(tag)))) array_.Remove(tag);
    }
  }
  for (std::uint32_t i = 0; i < other.array_.Count(); ++i) RemoveTag(other.array_.At(i));
}

void TagState::RemoveRange(std::uint64_t low, std::uint64_t high) {
  // Limits remove array tags only; a tag with further bits over a small key counts as the bitmap tag it
  // equals, so the range starts past the small keys.
  array_.RemoveRange(HasSmallKey(low) ? std::uint64_t{kBitmapTagCount} : low, high);
}

void TagState::RemoveAll() {
  if (hasBitmap_) bitmap_.ClearAll();
  array_.Clear();
}

NTSTATUS TagState::GetFirst(std::uint32_t flags, _QV_TAG_ENUMERATION* context, std::uint64_t* tag) const {
  if (context == nullptr || tag == nullptr) return STATUS_INVALID_PARAMETER;
  *context = {};
  if ((flags & kEnumerateArrayOnly) == 0 && NextSmallKeyTag(0, tag)) {
    // In the first phase the position is the last key handed out.
    context->Phase = kPhaseBitmap;
    context->Position = static_cast<std::uint32_t>(TagOrderKey(*tag));
    return STATUS_SUCCESS;
  }
  return StartArrayPhase(array_, FirstLargeKeyPosition(), context, tag);
}

NTSTATUS TagState::GetNext(_QV_TAG_ENUMERATION* context, std::uint64_t* tag) const {
  if (context == nullptr || tag == nullptr) return STATUS_INVALID_PARAMETER;
  if (context->Done != 0) return STATUS_NO_MORE_ENTRIES;
  if (context->Phase == kPhaseBitmap) {
    if (NextSmallKeyTag(std::uint64_t{context->Position} + 1, tag)) {
      context->Position = static_cast<std::uint32_t>(TagOrderKey(*tag));
      return STATUS_SUCCESS;
    }
    return StartArrayPhase(array_, FirstLargeKeyPosition(), context, tag);
  }
  // Positions are checked against the current count: a shared state may have shrunk in between.
  std::uint64_t next = std::uint64_t{context->Position} + 1;
  if (next >= array_.Count()) return EndOf(context);
  context->Position = static_cast<std::uint32_t>(next);
  *tag = array_.At(context->Position);
  return STATUS_SUCCESS;
}

NTSTATUS TagState::FirstByTag(std::uint64_t start, std::uint64_t* tag) const {
  if (tag == nullptr) return STATUS_INVALID_PARAMETER;
  std::uint32_t position = 0;
  if (HasSmallKey(start)) {
    if (NextSmallKeyTag(TagOrderKey(start), tag)) return STATUS_SUCCESS;
    position = FirstLargeKeyPosition();
  } else {
    position = array_.LowerBound(start, nullptr);
  }
  if (position >= array_.Count()) return STATUS_NO_MORE_ENTRIES;
  *tag = array_.At(position);
  return STATUS_SUCCESS;
}

NTSTATUS TagState::Count(std::uint32_t* count) const {
  if (count == nullptr) return STATUS_INVALID_PARAMETER;
  std::uint32_t bits = hasBitmap_ ? bitmap_.CountSetBits() : 0;
  if (array_.Count() > UINT32_MAX - bits) return STATUS_INTEGER_OVERFLOW;
  *count = bits + array_.Count();
  return STATUS_SUCCESS;
}

bool TagState::Exists(std::uint64_t tag) const {
  if (HasSmallKey(tag) && HasBit(TagOrderKey(tag))) return true;
  return array_.Contains(tag);
}

bool TagState::IsEmpty() const { return !(hasBitmap_ && bitmap_.AnySet()) && array_.Count() == 0; }

void TagState::Swap(TagState& other) {
  if (&other == this) return;
  std::swap(hasBitmap_, other.hasBitmap_);
  bitmap_.Swap(other.bitmap_);
  array_.Swap(other.array_);
}

}  // namespace Tags
