#pragma once
// A per-call heap: one block (from the caller's lookaside list or the pool) carved into regions,
// first fit, with neighbouring free regions joined again on free. Everything goes back in one step
// when the heap is destroyed, so a call path can allocate its temporaries without freeing each.
// Not thread-safe: one call path owns it.

#include "NtCompat/Status.h"
#include "Source/Core/Memory/Lookaside.h"
#include "Source/Core/Memory/Pool.h"

#include <cstddef>
#include <cstdint>

namespace Utils {

class LocalHeap {
 public:
  // Each region starts with this header; the last one, at the block's end, closes the chain.
  struct RegionHeader {
    std::uintptr_t Next;     // next region's address, bit 0 set while this region is in use
    RegionHeader* Previous;  // null for the first region
  };
  static constexpr std::size_t kHeaderSize = sizeof(RegionHeader);
  static constexpr std::size_t kMinimumBlockSize = 4096;
  static_assert(kHeaderSize == 16);

  LocalHeap() = default;
  ~LocalHeap();
  LocalHeap(const LocalHeap&) = delete;
  LocalHeap& operator=(const LocalHeap&) = delete;

  // With a lookaside list: one block of the list's size (which the caller also passes as `size`);
  // otherwise max(4096, size rounded up to 16) bytes from the pool. The block becomes one free region.
  // STATUS_INSUFFICIENT_RESOURCES without memory; STATUS_INVALID_PARAMETER when the block cannot hold
  // a region.
  NTSTATUS Initialize(_LOOKASIDE_LIST_EX* lookaside, std::size_t size, POOL_TYPE poolType);

  // First free region that holds size + 16 rounded up to 16; null when none does.
  void* Allocate(std::size_t size);

  // Returns a block from Allocate and joins its region with free neighbours. A pointer that is not a
  // block in use of this heap is ignored.
  void Free(void* block);

  // TRUE when the address lies after the block's start and not after its end header.
  bool IsValidAddress(const void* address) const;

  // The block's usable span: end header - start - 16.
  std::size_t GetAllocationLimit() const;

  POOL_TYPE PoolType() const { return poolType_; }

  // TRUE when the heap has its block and none of it is allocated (it can serve another call as is).
  bool IsEmpty() const { return start_ != nullptr && !InUse(start_) && NextOf(start_) == end_; }

 private:
  static bool InUse(const RegionHeader* region) { return (region->Next & 1) != 0; }
  static RegionHeader* NextOf(const RegionHeader* region) {
    return reinterpret_cast<RegionHeader*>(region->Next & ~std::uintptr_t{1});
  }
  static void SetNext(RegionHeader* region, RegionHeader* next, bool inUse) {
    region->Next = reinterpret_cast<std::uintptr_t>(next) | (inUse ? 1 : 0);
  }
  static std::size_t RegionSize(const RegionHeader* region) {
    return reinterpret_cast<std::uintptr_t>(NextOf(region)) - reinterpret_cast<std::uintptr_t>(region);
  }
  void CheckLinks(const RegionHeader* region) const;
  void Release();

  RegionHeader* start_ = nullptr;
  RegionHeader* end_ = nullptr;
  std::size_t blockSize_ = 0;
  POOL_TYPE poolType_ = NonPagedPool;
  _LOOKASIDE_LIST_EX* lookaside_ = nullptr;
};

// From the heap when the size is below its allocation limit and a region fits, otherwise from the
// pool. A null heap always uses the pool.
void* QvHeapAllocate(LocalHeap* heap, POOL_TYPE poolType, std::size_t size, std::uint32_t tag);

// A block inside the heap's span goes back to the heap, any other to the pool.
void QvHeapFree(LocalHeap* heap, void* block, std::uint32_t tag);

}  // namespace Utils
