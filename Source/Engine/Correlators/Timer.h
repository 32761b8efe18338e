#pragma once
// Pending correlator timers and the worker thread that delivers each one when it falls due. Timers are
// ordered by (expiry, seed): the seed counts Add calls, so timers with equal expiries fire in the
// order they were added. Expiries are continuous-clock ticks (100 ns) of the current clock, so a test
// clock drives them. The callback runs on the worker thread without the timer's lock, so it may add
// and delete timers; after the destructor returns no callback runs.

#include "NtCompat/ListEntry.h"
#include "NtCompat/Status.h"
#include "Source/Core/Containers/AvlTable.h"
#include "Source/Core/Sync/Thread.h"
#include "Source/Engine/Correlators/Instance.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Correlators {

// What the callback receives. The tuple is the timer's copy of the instance key; it is freed after
// the callback returns.
struct _QV_EXPIRATION_ITEM {
  std::uint64_t Key;
  std::uint64_t Expiry;
  _QV_CORRELATOR_INSTANCE* Instance;
  std::uint16_t TimerId;
  const _QV_CORRELATOR_TUPLE* Tuple;
};

class Timer {
 public:
  using Callback = void (*)(void* context, const _QV_EXPIRATION_ITEM* item);

  Timer();
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Stores the callback and starts the worker thread.
  NTSTATUS Initialize(Callback callback, void* context);
  // Ends the worker thread (a batch already being delivered is finished first); no callback runs
  // afterwards. Pending timers stay until deleted or until the destructor.
  void Stop();

  // A timer for `instance` due `delayMs` from now, delivering `key` and a copy of `tuple`; linked at
  // the tail of the instance's timer list. 0xC000009A without memory (nothing is added).
  NTSTATUS Add(std::uint64_t correlatorId, _QV_CORRELATOR_INSTANCE* instance, std::uint16_t timerId,
               std::uint32_t delayMs, std::uint64_t key, const _QV_CORRELATOR_TUPLE* tuple);
  // Removes the instance's first pending timer with `timerId`, if any.
  NTSTATUS Delete(_QV_CORRELATOR_INSTANCE* instance, std::uint16_t timerId);
  // Removes every pending timer of the instance.
  NTSTATUS DeleteByCorrelator(_QV_CORRELATOR_INSTANCE* instance);

  // The earliest expiry, or all ones when nothing is pending.
  std::uint64_t GetCurrentExpirationTime();
  static std::uint64_t QuerySystemTime();
  std::uint32_t GetExpirationSeed();

 private:
  struct Pending {
    LIST_ENTRY InstanceLink;
    std::uint64_t Key;
    std::uint64_t Expiry;
    std::uint64_t CorrelatorId;
    _QV_CORRELATOR_INSTANCE* Instance;
    std::uint32_t Seed;
    std::uint16_t TimerId;
    _QV_CORRELATOR_TUPLE* Tuple;
  };

  static RTL_GENERIC_COMPARE_RESULTS CompareRoutine(_RTL_AVL_TABLE* table, void* first, void* second);
  static void* AllocateRoutine(_RTL_AVL_TABLE* table, std::uint32_t size);
  static void FreeRoutine(_RTL_AVL_TABLE* table, void* buffer);
  static void WorkerThread(void* self);

  Pending* EarliestLocked();
  // Unlinks and frees the entry; the tuple copy goes too unless `keepTuple`.
  void RemoveLocked(Pending* entry, bool keepTuple);
  void Wake();
  void ProcessTimers();

  std::mutex lock_;  // the table, the seeds and every instance's timer list; innermost of all locks
  RTL_AVL_TABLE table_{};
  std::uint32_t nextSeed_ = 1;
  Callback callback_ = nullptr;
  void* context_ = nullptr;

  std::mutex wakeMutex_;
  std::condition_variable wakeCondition_;
  bool wake_ = false;  // the auto-reset wake event
  std::atomic<bool> stop_{false};
  QV_THREAD_MANAGER manager_ = nullptr;
  QV_THREAD thread_ = nullptr;
};

}  // namespace Correlators
