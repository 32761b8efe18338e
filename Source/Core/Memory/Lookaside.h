#pragma once
// Lookaside lists of fixed-size blocks. They keep no cache: every allocation and free goes straight to
// the pool, so a list is only a record of the block size, pool type and tag of its user.

#include "NtCompat/Status.h"
#include "Source/Core/Memory/Pool.h"

#include <cstddef>
#include <cstdint>

struct _LOOKASIDE_LIST_EX;

using PALLOCATE_FUNCTION_EX = void* (*)(POOL_TYPE poolType, std::size_t size, std::uint32_t tag,
                                        _LOOKASIDE_LIST_EX* list);
using PFREE_FUNCTION_EX = void (*)(void* block, _LOOKASIDE_LIST_EX* list);

struct _LOOKASIDE_LIST_EX {
  POOL_TYPE PoolType;
  std::size_t Size;
  std::uint32_t Tag;
};
using LOOKASIDE_LIST_EX = _LOOKASIDE_LIST_EX;
using PLOOKASIDE_LIST_EX = _LOOKASIDE_LIST_EX*;

// Records pool type, block size and tag; the routines, flags and depth are accepted and ignored.
// Always succeeds.
NTSTATUS ExInitializeLookasideListEx(_LOOKASIDE_LIST_EX* list, PALLOCATE_FUNCTION_EX allocate, PFREE_FUNCTION_EX free,
                                     POOL_TYPE poolType, std::uint32_t flags, std::size_t size, std::uint32_t tag,
                                     std::uint16_t depth);

// Nothing is cached, so there is nothing to release.
void ExDeleteLookasideListEx(_LOOKASIDE_LIST_EX* list);

// A block of the list's size from the pool, or null.
void* ExAllocateFromLookasideListEx(_LOOKASIDE_LIST_EX* list);

// Returns a block to the pool; null is ignored.
void ExFreeToLookasideListEx(_LOOKASIDE_LIST_EX* list, void* block);
