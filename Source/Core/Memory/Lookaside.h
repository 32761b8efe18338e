#pragma once
// Lookaside lists of fixed-size blocks. They keep no cache: every allocation and free goes straight to
// the pool, so a list is a record of the block size, pool type and tag of its user, and, when its user
// gives it one, the bound of its supply: at most that many blocks handed out and not yet given back.

#include "NtCompat/Status.h"
#include "Source/Core/Memory/Pool.h"

#include <atomic>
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
  std::size_t Limit;  // most blocks out at once; 0: no bound
  // Blocks out (counted only on a bounded list). On a line of its own: on a busy list every thread
  // that takes or gives back a block writes it.
  alignas(64) std::atomic<std::size_t> Outstanding;
};
using LOOKASIDE_LIST_EX = _LOOKASIDE_LIST_EX;
using PLOOKASIDE_LIST_EX = _LOOKASIDE_LIST_EX*;

// Records pool type, block size and tag, with no bound; the routines, flags and depth are accepted and
// ignored. Always succeeds.
NTSTATUS ExInitializeLookasideListEx(_LOOKASIDE_LIST_EX* list, PALLOCATE_FUNCTION_EX allocate, PFREE_FUNCTION_EX free,
                                     POOL_TYPE poolType, std::uint32_t flags, std::size_t size, std::uint32_t tag,
                                     std::uint16_t depth);

// Bounds the list's supply to `limit` blocks out at once (0: no bound). Set before the first block is
// taken, and not changed while blocks are out.
void QvSetLookasideListLimit(_LOOKASIDE_LIST_EX* list, std::size_t limit);

// The blocks of a bounded list taken and not yet given back (0 for a list without a bound).
std::size_t QvLookasideListOutstanding(const _LOOKASIDE_LIST_EX* list);

// Nothing is cached, so there is nothing to release.
void ExDeleteLookasideListEx(_LOOKASIDE_LIST_EX* list);

// A block of the list's size from the pool, or null: the pool has none, or a bounded list has its limit
// out. Taking a block of a bounded list costs one atomic add; near the limit a take may fail while
// another thread's failed take is being undone.
void* ExAllocateFromLookasideListEx(_LOOKASIDE_LIST_EX* list);

// Returns a block to the pool (and to a bounded list's supply); null is ignored.
void ExFreeToLookasideListEx(_LOOKASIDE_LIST_EX* list, void* block);
