#include "Source/Core/Memory/Lookaside.h"

NTSTATUS ExInitializeLookasideListEx(_LOOKASIDE_LIST_EX* list, PALLOCATE_FUNCTION_EX /*allocate*/,
                                     PFREE_FUNCTION_EX /*free*/, POOL_TYPE poolType, std::uint32_t /*flags*/,
                                     std::size_t size, std::uint32_t tag, std::uint16_t /*depth*/) {
  list->PoolType = poolType;
  list->Size = size;
  list->Tag = tag;
  return STATUS_SUCCESS;
}

void ExDeleteLookasideListEx(_LOOKASIDE_LIST_EX* /*list*/) {}

void* ExAllocateFromLookasideListEx(_LOOKASIDE_LIST_EX* list) {
  return AllocatePool(list->PoolType, list->Size, list->Tag);
}

void ExFreeToLookasideListEx(_LOOKASIDE_LIST_EX* list, void* block) { FreePool(block, list->Tag); }
