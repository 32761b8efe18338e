#pragma once
// A correlator instance: the state of one state machine for one key tuple. Header, accumulators,
// capture slots and the key copy are one allocation.

#include "NtCompat/ListEntry.h"
#include "NtCompat/Status.h"
#include "Source/Core/Memory/CacheAligned.h"
#include "Source/Engine/Correlators/Tuple.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Correlators {

constexpr std::uint32_t kInstanceNew = 1;        // created, not yet enlisted in its wildcard tables
constexpr std::uint32_t kInstanceRemoved = 2;    // unlinked from its instance table
constexpr std::uint32_t kInstanceHasTimers = 4;  // a timer was started for it

// The first cache line holds what every bucket search passing the instance reads (link, hash, sort
// key) and what the instance's own step reads (flags, state, counts, where its accumulators and key
// are): a step then touches this line and its accumulators' line only. Nothing on it is written on
// the usual path (state and flags are stored only when they change), so searches on other threads
// keep their copies of it. The rest is read on rarer paths.
struct _QV_CORRELATOR_INSTANCE {
  LIST_ENTRY Link;       // its bucket while in its table, a removal list afterwards
  std::uint32_t Hash;    // the key's bucket hash
  std::uint32_t Flags;   // under the instance's bucket lock
  TupleSortKey SortKey;  // of the key
  std::uint16_t State;
  std::uint16_t AccumulatorCount;
  std::uint16_t CaptureSlotCount;
  std::uint64_t* Accumulators;
  _QV_CORRELATOR_TUPLE* Key;  // its table index names the instance table that holds the instance
  LIST_ENTRY WildcardReferences;  // _QV_WILDCARD_REFERENCE::InstanceLink
  LIST_ENTRY Timers;              // pending timers, under the timer's lock
  std::uint64_t InstanceId;
  _QV_CORRELATOR_TUPLE** CaptureSlots;
};
static_assert(offsetof(_QV_CORRELATOR_INSTANCE, Key) + sizeof(void*) <= QV_CACHE_LINE_SIZE,
              "the hot fields share a line");

// Ids of instances, first 1.
extern std::atomic<std::uint64_t> g_CorrelatorId;

// A zeroed instance with a copy of `key`: 0xC0000095 when its size overflows, 0xC000009A without memory.
NTSTATUS CreateCorrelatorInstance(const _QV_CORRELATOR_TUPLE* key, std::uint16_t accumulators,
                                  std::uint16_t captureSlots, _QV_CORRELATOR_INSTANCE** instance);
// Frees the instance with its captured tuples. Its wildcard references and timers must be gone.
void FreeCorrelatorInstance(_QV_CORRELATOR_INSTANCE* instance);

}  // namespace Correlators
