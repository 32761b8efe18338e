#include "Source/Core/Tags/TagArray.h"

#include "Source/Core/Memory/Pool.h"
#include "Source/Core/Tags/Tag.h"

#include <cstring>
#include <limits>
#include <utility>

namespace Tags {

namespace {
constexpr std::uint32_t kPoolTag = PoolTag("QVta");
}  // namespace

Array::~Array() { FreePool(buffer_, kPoolTag); }

std::uint32_t Array::LowerBound(std::uint64_t tag, bool* found) const {
  std::uint64_t key = TagOrderKey(tag);
  std::uint32_t low = 0;
  std::uint32_t high = count_;
  while (low < high) {
    std::uint32_t middle = low + (high - low) / 2;
    if (TagOrderKey(buffer_[middle]) < key) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (found != nullptr) *found = low < count_ && TagOrderKey(buffer_[low]) == key;
  return low;
}

bool Array::Contains(std::uint64_t tag) const {
  bool found = false;
  LowerBound(tag, &found);
  return found;
}

NTSTATUS Array::Reserve(std::uint32_t capacity) {
  if (capacity <= capacity_ && buffer_ != nullptr) return STATUS_SUCCESS;
  if (capacity > std::numeric_limits<std::uint32_t>::max() / kElementLength) return STATUS_INTEGER_OVERFLOW;
  auto* buffer = static_cast<std::uint64_t*>(AllocatePool(NonPagedPool, capacity * kElementLength, kPoolTag));
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if (count_ != 0) std::memcpy(buffer, buffer_, count_ * kElementLength);
  FreePool(buffer_, kPoolTag);
  buffer_ = buffer;
  capacity_ = capacity;
  return STATUS_SUCCESS;
}

NTSTATUS Array::Grow() {
  if (buffer_ == nullptr) return Reserve(kInitialCapacity);
  if (capacity_ > std::numeric_limits<std::uint32_t>::max() - kGrowthStep) return STATUS_INTEGER_OVERFLOW;
  return Reserve(capacity_ + kGrowthStep);
}

NTSTATUS Array::Insert(std::uint64_t tag) {
  bool found = false;
  std::uint32_t position = LowerBound(tag, &found);
  if (found) return STATUS_SUCCESS;
  if (buffer_ == nullptr || count_ == capacity_) {
    NTSTATUS status = Grow();
    if (!NT_SUCCESS(status)) return status;
  }
  std::memmove(buffer_ + position + 1, buffer_ + position, (count_ - position) * kElementLength);
  buffer_[position] = tag;
  ++count_;
  return STATUS_SUCCESS;
}

NTSTATUS Array::Append(std::uint64_t tag) {
  if (count_ != 0 && TagOrderKey(buffer_[count_ - 1]) >= TagOrderKey(tag)) return STATUS_INVALID_PARAMETER;
  if (buffer_ == nullptr || count_ == capacity_) {
    NTSTATUS status = Grow();
    if (!NT_SUCCESS(status)) return status;
  }
  buffer_[count_++] = tag;
  return STATUS_SUCCESS;
}

void Array::Remove(std::uint64_t tag) {
  bool found = false;
  std::uint32_t position = LowerBound(tag, &found);
  if (!found) return;
  std::memmove(buffer_ + position, buffer_ + position + 1, (count_ - position - 1) * kElementLength);
  --count_;
}

void Array::RemoveRange(std::uint64_t low, std::uint64_t high) {
  if (buffer_ == nullptr) return;
  std::uint32_t first = LowerBound(low, nullptr);
  std::uint64_t highKey = TagOrderKey(high);
  std::uint32_t last = first;
  while (last < count_ && TagOrderKey(buffer_[last]) <= highKey) ++last;
  if (last == first) return;
  std::memmove(buffer_ + first, buffer_ + last, (count_ - last) * kElementLength);
  count_ -= last - first;
}

void Array::Swap(Array& other) {
  std::swap(count_, other.count_);
  std::swap(capacity_, other.capacity_);
  std::swap(buffer_, other.buffer_);
}

}  // namespace Tags
