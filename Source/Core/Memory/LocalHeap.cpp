#include "Source/Core/Memory/LocalHeap.h"

#include "NtCompat/ListEntry.h"

namespace Utils {

namespace {

constexpr std::size_t kAlign = 16;
// A split leaves a free region only when it can hold more than a header and a minimal block.
constexpr std::size_t kSplitThreshold = 31;

bool RoundUp16(std::size_t value, std::size_t* out) {
  std::size_t sum = 0;
  if (__builtin_add_overflow(value, kAlign - 1, &sum)) return false;
  *out = sum & ~(kAlign - 1);
  return true;
}

}  // namespace

LocalHeap::~LocalHeap() { Release(); }

void LocalHeap::Release() {
  if (start_ == nullptr) return;
  if (lookaside_ != nullptr) {
    ExFreeToLookasideListEx(lookaside_, start_);
  } else {
    FreePool(start_);
  }
  start_ = end_ = nullptr;
  blockSize_ = 0;
  lookaside_ = nullptr;
}

NTSTATUS LocalHeap::Initialize(_LOOKASIDE_LIST_EX* lookaside, std::size_t size, POOL_TYPE poolType) {
  Release();
  std::size_t blockSize = 0;
  void* block = nullptr;
  if (lookaside != nullptr) {
    // The block is as large as the list makes it, whatever the caller passed.
    blockSize = lookaside->Size & ~(kAlign - 1);
    if (blockSize < 2 * kHeaderSize) return STATUS_INVALID_PARAMETER;
    block = ExAllocateFromLookasideListEx(lookaside);
  } else {
    if (!RoundUp16(size, &blockSize)) return STATUS_INTEGER_OVERFLOW;
    if (blockSize < kMinimumBlockSize) blockSize = kMinimumBlockSize;
    block = AllocatePool(poolType, blockSize);
  }
  if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

  start_ = static_cast<RegionHeader*>(block);
  end_ = reinterpret_cast<RegionHeader*>(static_cast<char*>(block) + blockSize - kHeaderSize);
  SetNext(start_, end_, false);
  start_->Previous = nullptr;
  end_->Next = 0;
  end_->Previous = start_;
  blockSize_ = blockSize;
  poolType_ = poolType;
  lookaside_ = lookaside;
  return STATUS_SUCCESS;
}

// The chain is a doubly linked list through the headers; a neighbour that does not point back means
// something wrote over a header.
void LocalHeap::CheckLinks(const RegionHeader* region) const {
  const RegionHeader* next = NextOf(region);
  if (next == nullptr || next->Previous != region) FatalListEntryError();
  if (region->Previous == nullptr ? region != start_ : NextOf(region->Previous) != region) FatalListEntryError();
}

void* LocalHeap::Allocate(std::size_t size) {
  if (start_ == nullptr) return nullptr;
  std::size_t needed = 0;
  if (__builtin_add_overflow(size, kHeaderSize, &needed) || !RoundUp16(needed, &needed)) return nullptr;

  for (RegionHeader* region = start_; region != end_; region = NextOf(region)) {
    CheckLinks(region);
    if (InUse(region)) continue;
    const std::size_t available = RegionSize(region);
    if (available < needed) continue;
    RegionHeader* next = NextOf(region);
    if (available - needed > kSplitThreshold) {
      auto* rest = reinterpret_cast<RegionHeader*>(reinterpret_cast<char*>(region) + needed);
      SetNext(rest, next, false);
      rest->Previous = region;
      next->Previous = rest;
      next = rest;
    }
    SetNext(region, next, true);
    return reinterpret_cast<char*>(region) + kHeaderSize;
  }
  return nullptr;
}

void LocalHeap::Free(void* block) {
  if (block == nullptr || !IsValidAddress(block)) return;
  auto* region = reinterpret_cast<RegionHeader*>(static_cast<char*>(block) - kHeaderSize);
  if (region == end_ || (reinterpret_cast<std::uintptr_t>(region) & (kAlign - 1)) != 0 || !InUse(region)) return;
  CheckLinks(region);
  SetNext(region, NextOf(region), false);

  RegionHeader* previous = region->Previous;
  if (previous != nullptr && !InUse(previous)) {
    RegionHeader* next = NextOf(region);
    SetNext(previous, next, false);
    next->Previous = previous;
    region = previous;
  }
  RegionHeader* next = NextOf(region);
  if (next != end_ && !InUse(next)) {
    CheckLinks(next);
    RegionHeader* after = NextOf(next);
    SetNext(region, after, false);
    after->Previous = region;
  }
}

bool LocalHeap::IsValidAddress(const void* address) const {
  if (start_ == nullptr) return false;
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  return a > reinterpret_cast<std::uintptr_t>(start_) && a <= reinterpret_cast<std::uintptr_t>(end_);
}

std::size_t LocalHeap::GetAllocationLimit() const {
  if (start_ == nullptr) return 0;
  return reinterpret_cast<std::uintptr_t>(end_) - reinterpret_cast<std::uintptr_t>(start_) - kHeaderSize;
}

void* QvHeapAllocate(LocalHeap* heap, POOL_TYPE poolType, std::size_t size, std::uint32_t tag) {
  if (heap != nullptr && size < heap->GetAllocationLimit()) {
    if (void* block = heap->Allocate(size)) return block;
  }
  return AllocatePool(poolType, size, tag);
}

void QvHeapFree(LocalHeap* heap, void* block, std::uint32_t tag) {
  if (heap != nullptr && heap->IsValidAddress(block)) {
    heap->Free(block);
  } else {
    FreePool(block, tag);
  }
}

}  // namespace Utils
