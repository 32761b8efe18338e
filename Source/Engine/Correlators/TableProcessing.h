#pragma once
// Work on a container's instance and wildcard tables: enlisting a new instance in the wildcard tables
// its lookup names, running one step on every instance a wildcard entry reaches, removing instances,
// and tearing the tables down. Finalisation of removed instances (wildcard state, timers, memory)
// always runs after the instance locks are released.

#include "NtCompat/ListEntry.h"
#include "NtCompat/Status.h"
#include "Source/Engine/Correlators/ConfigImage.h"
#include "Source/Engine/Correlators/CorrelatorTables.h"

#include <cstdint>

namespace Correlators {

struct TableContext {
  const ConfigImage* Image;
  CorrelatorTables* Tables;
  const std::uint8_t* Lookups;  // the correlator record's lookup records
};

// One transition step of an instance, under its bucket lock; a failure sets its state to 0.
using TransitionStep = NTSTATUS (*)(void* context, _QV_CORRELATOR_INSTANCE* instance);
// Deletes the pending timers of an instance that had timers started.
using TimerRemover = void (*)(void* context, _QV_CORRELATOR_INSTANCE* instance);

// Enlists `instance` (created through `lookupIndex`) in each wildcard table the lookup names. On a
// failure nothing stays enlisted.
NTSTATUS EnlistCorrelator(const TableContext& context, std::uint16_t lookupIndex, _QV_CORRELATOR_INSTANCE* instance);

// Takes the instance out of every wildcard entry; an entry left empty leaves its table.
void DestroyWildCardState(CorrelatorTables& tables, _QV_CORRELATOR_INSTANCE* instance);

// When the lookup names a wildcard table, one step on each instance enlisted under `tuple` projected
// for that table, newest enlisted first. Instances whose state ends at 0 leave their tables and are
// appended to `removals` (those still new are left to their creating call).
NTSTATUS ProcessIndex(const TableContext& context, std::uint16_t lookupIndex, const _QV_CORRELATOR_TUPLE* tuple,
                      TransitionStep step, void* stepContext, LIST_ENTRY* removals);

// Under the instance's bucket lock (held exclusively by the caller): unlinks it from its table and,
// unless it is still new, appends it to `removals`.
void RemoveInstance(TupleTable& table, Utils::HashBucket* bucket, _QV_CORRELATOR_INSTANCE* instance, LIST_ENTRY* removals);

// Destroys each removed instance: wildcard state, timers, memory.
void FinalizeRemovals(CorrelatorTables& tables, LIST_ENTRY* removals, TimerRemover timers, void* timerContext);

// Removes and destroys every instance of every instance table.
void TearDownTables(CorrelatorTables& tables, TimerRemover timers, void* timerContext);

}  // namespace Correlators
