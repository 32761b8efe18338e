#include "Source/Core/Memory/Lookaside.h"

NTSTATUS ExInitializeLookasideListEx(_LOOKASIDE_LIST_EX* list, PALLOCATE_FUNCTION_EX /*allocate*/,
                                     PFREE_FUNCTION_EX /*free*/, POOL_TYPE poolType, std::uint32_t /*flags*/,
                                     std::size_t size, std::uint32_t tag, std::uint16_t /*depth*/) {
  list->PoolType = poolType;
  list->Size = size;
  list->Tag = tag;
  list->Limit = 0;
  list->Outstanding.store(0, std::memory_order_relaxed);
  return STATUS_SUCCESS;
}

void QvSetLookasideListLimit(_LOOKASIDE_LIST_EX* list, std::size_t limit) { list->Limit = limit; }

std::size_t QvLookasideListOutstanding(const _LOOKASIDE_LIST_EX* list) {
  return list->Limit != 0 ? list->Outstanding.load(std::memory_order_relaxed) : 0;
}

void ExDeleteLookasideListEx(_LOOKASIDE_LIST_EX* /*list*/) {}

void* ExAllocateFromLookasideListEx(_LOOKASIDE_LIST_EX* list) {
  if (list->Limit == 0) return AllocatePool(list->PoolType, list->Size, list->Tag);
  // The count guards no data, only the number of blocks: relaxed is enough. A take that finds the
  // limit reached undoes its add; the count is then briefly above the blocks out, never below.
  if (list->Outstanding.fetch_add(1, std::memory_order_relaxed) >= list->Limit) {
    list->Outstanding.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
  void* block = AllocatePool(list->PoolType, list->Size, list->Tag);
  if (block == nullptr) list->Outstanding.fetch_sub(1, std::memory_order_relaxed);
  return block;
}

void ExFreeToLookasideListEx(_LOOKASIDE_LIST_EX* list, void* block) {
  if (block == nullptr) return;
  FreePool(block, list->Tag);
  if (list->Limit != 0) list->Outstanding.fetch_sub(1, std::memory_order_relaxed);
}
