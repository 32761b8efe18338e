#pragma once
// Sorted array of tags without duplicates, in tag order (class, then number; the further bits of a tag
// take no part). It holds no buffer until the first insertion.

#include "NtCompat/Status.h"

#include <cstdint>

namespace Tags {

class Array {
 public:
  static constexpr std::uint32_t kElementLength = 8;
  static constexpr std::uint32_t kInitialCapacity = 10;
  static constexpr std::uint32_t kGrowthStep = 20;

  Array() = default;
  ~Array();
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;

  bool Exists() const { return buffer_ != nullptr; }
  std::uint32_t Count() const { return count_; }
  std::uint32_t Capacity() const { return capacity_; }
  std::uint64_t At(std::uint32_t index) const { return buffer_[index]; }
  const std::uint64_t* Data() const { return buffer_; }

  // The position of the first element not less than `tag`; `found` tells whether it is equal.
  std::uint32_t LowerBound(std::uint64_t tag, bool* found) const;
  bool Contains(std::uint64_t tag) const;

  // An element equal to `tag` already present is kept and `tag` is not added.
  NTSTATUS Insert(std::uint64_t tag);
  // Absent tags are ignored.
  void Remove(std::uint64_t tag);
  // Removes the elements from `low`'s position on that are not greater than `high`.
  void RemoveRange(std::uint64_t low, std::uint64_t high);
  void Clear() { count_ = 0; }

  // Appends a tag greater than every element (STATUS_INVALID_PARAMETER otherwise).
  NTSTATUS Append(std::uint64_t tag);
  // Room for at least `capacity` elements; a byte size past 32 bits is STATUS_INTEGER_OVERFLOW.
  NTSTATUS Reserve(std::uint32_t capacity);
  void Swap(Array& other);

 private:
  NTSTATUS Grow();

  std::uint32_t count_ = 0;
  std::uint32_t capacity_ = 0;
  std::uint64_t* buffer_ = nullptr;
};

}  // namespace Tags
