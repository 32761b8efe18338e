#pragma once
// The storage behind tag sets and tag collections: a reference-counted set of 64-bit tags in two parts,
// a 512-bit bitmap for the small tags (upper 32 bits 0, number at most 511) and a sorted array for all
// others. The reference count is atomic; the contents are not locked, so a state shared between
// collections must not change while another thread reads it.
//
// A state holds at most one tag per ordering key (class and number), across both parts: a tag with
// further bits over a small key sits in the array, and every operation finds it under its key exactly
// as it would find the bitmap tag of that key.

#include "NtCompat/Status.h"
#include "Source/Core/Storage/StorageRecord.h"
#include "Source/Core/Tags/Tag.h"
#include "Source/Core/Tags/TagArray.h"
#include "Source/Core/Tags/TagBitmap.h"

#include <atomic>
#include <cstdint>

namespace Tags {

class TagState {
 public:
  // A new empty state with one reference.
  static NTSTATUS Create(TagState** out);
  // A new state holding a copy of `source`'s tags, with one reference.
  static NTSTATUS CreateCopy(const TagState& source, TagState** out);

  std::uint32_t AddRef();
  // The last reference frees the state.
  std::uint32_t Release();

  NTSTATUS AddTag(std::uint64_t tag);
  // Every pointer is checked before any tag is added.
  NTSTATUS AddTags(const _QV_TAG* const* tags, std::uint32_t count);
  // Configured values: every item must be a u64 (type 3, length 8), else STATUS_QV_BAD_TAG_VALUE and
  // nothing is added.
  NTSTATUS AddTagValues(const _TAG_VALUES* values);
  // Union. A key present in both keeps this state's tag.
  NTSTATUS AddState(const TagState& other);

  void RemoveTag(std::uint64_t tag);
  NTSTATUS RemoveTags(const _QV_TAG* const* tags, std::uint32_t count);
  // Difference.
  void RemoveState(const TagState& other);
  // Removes the tags t of the array's keys (not small keys) with low <= t <= high.
  void RemoveRange(std::uint64_t low, std::uint64_t high);
  void RemoveAll();

  // Enumeration in ascending key order: the small keys first (bitmap tags, and array tags with further
  // bits, merged), then the other array tags; the end is STATUS_NO_MORE_ENTRIES. kEnumerateArrayOnly in
  // `flags` skips the small keys.
  NTSTATUS GetFirst(std::uint32_t flags, _QV_TAG_ENUMERATION* context, std::uint64_t* tag) const;
  NTSTATUS GetNext(_QV_TAG_ENUMERATION* context, std::uint64_t* tag) const;
  // The first tag whose key is at or after `start`'s, or STATUS_NO_MORE_ENTRIES.
  NTSTATUS FirstByTag(std::uint64_t start, std::uint64_t* tag) const;

  NTSTATUS Count(std::uint32_t* count) const;
  bool Exists(std::uint64_t tag) const;
  bool IsEmpty() const;
  // Exchanges the contents (bitmap and array) of two states.
  void Swap(TagState& other);

  // Stores the tags in the record's GUID_BITMAP_0 and GUID_LONG_TAGS attributes.
  NTSTATUS WriteTags(const _STM_RECORD_DEFINITION* definition, _STM_RECORD_DESCRIPTOR* descriptor) const;
  // Adds the tags stored in the record; on failure the state is unchanged.
  NTSTATUS AddTagsFromRecord(const _STM_RECORD_DEFINITION* definition, const _STM_RECORD_DESCRIPTOR* descriptor);

  const Bitmap* BitmapPart() const { return hasBitmap_ ? &bitmap_ : nullptr; }
  const Array& ArrayPart() const { return array_; }

 private:
  TagState() = default;
  ~TagState() = default;

  NTSTATUS EnsureBitmap();
  bool HasBit(std::uint64_t key) const { return hasBitmap_ && bitmap_.TestBit(static_cast<std::int64_t>(key)); }
  // The position of the first array element whose key is not small: the ones before it carry further
  // bits over small keys.
  std::uint32_t FirstLargeKeyPosition() const { return array_.LowerBound(kBitmapTagCount, nullptr); }
  // The tag of the smallest small key at or after `fromKey`, from either part; false when none.
  bool NextSmallKeyTag(std::uint64_t fromKey, std::uint64_t* tag) const;
  NTSTATUS LoadRecordParts(const _STM_DATA_DESCRIPTOR& bitmapPart, const _STM_DATA_DESCRIPTOR& arrayPart);

  bool hasBitmap_ = false;
  Bitmap bitmap_;
  Array array_;
  std::atomic<std::uint32_t> references_{1};
};

}  // namespace Tags
