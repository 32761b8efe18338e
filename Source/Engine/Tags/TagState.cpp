#include "Source/Engine/Tags/TagState.h"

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

NTSTATUS TagState::AddTag(std::uint64_t tag) {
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
  }
  for (std::uint32_t i = 0; i < other.array_.Count(); ++i) {
    NTSTATUS status = array_.Insert(other.array_.At(i));
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

void TagState::RemoveTag(std::uint64_t tag) {
  if (IsBitmapTag(tag)) {
    if (hasBitmap_) bitmap_.ClearBit(static_cast<std::int64_t>(tag));
  } else {
    array_.Remove(tag);
  }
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
  if (hasBitmap_ && other.hasBitmap_ && bitmap_.AnySet()) bitmap_.ClearBits(other.bitmap_);
  for (std::uint32_t i = 0; i < other.array_.Count(); ++i) array_.Remove(other.array_.At(i));
}

void TagState::RemoveRange(std::uint64_t low, std::uint64_t high) { array_.RemoveRange(low, high); }

void TagState::RemoveAll() {
  if (hasBitmap_) bitmap_.ClearAll();
  array_.Clear();
}

NTSTATUS TagState::GetFirst(std::uint32_t flags, _QV_TAG_ENUMERATION* context, std::uint64_t* tag) const {
  if (context == nullptr || tag == nullptr) return STATUS_INVALID_PARAMETER;
  *context = {};
  if ((flags & kEnumerateArrayOnly) == 0 && hasBitmap_) {
    std::uint32_t bit = bitmap_.FindFirstSet(0);
    if (bit != Bitmap::kNotFound) {
      context->Phase = kPhaseBitmap;
      context->Position = bit;
      *tag = bit;
      return STATUS_SUCCESS;
    }
  }
  context->Phase = kPhaseArray;
  if (array_.Count() == 0) return EndOf(context);
  context->Position = 0;
  *tag = array_.At(0);
  return STATUS_SUCCESS;
}

NTSTATUS TagState::GetNext(_QV_TAG_ENUMERATION* context, std::uint64_t* tag) const {
  if (context == nullptr || tag == nullptr) return STATUS_INVALID_PARAMETER;
  if (context->Done != 0) return STATUS_NO_MORE_ENTRIES;
  if (context->Phase == kPhaseBitmap) {
    std::uint32_t bit = hasBitmap_ ? bitmap_.FindFirstSet(std::int64_t{context->Position} + 1) : Bitmap::kNotFound;
    if (bit != Bitmap::kNotFound) {
      context->Position = bit;
      *tag = bit;
      return STATUS_SUCCESS;
    }
    context->Phase = kPhaseArray;
    if (array_.Count() == 0) return EndOf(context);
    context->Position = 0;
    *tag = array_.At(0);
    return STATUS_SUCCESS;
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
  if (IsBitmapTag(start)) {
    std::uint32_t bit = hasBitmap_ ? bitmap_.FindFirstSet(static_cast<std::int64_t>(start)) : Bitmap::kNotFound;
    if (bit != Bitmap::kNotFound) {
      *tag = bit;
      return STATUS_SUCCESS;
    }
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
  if (IsBitmapTag(tag)) return hasBitmap_ && bitmap_.TestBit(static_cast<std::int64_t>(tag));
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
