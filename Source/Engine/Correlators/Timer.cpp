#include "Source/Engine/Correlators/Timer.h"

#include "Platform/Clock/Clock.h"
#include "Source/Core/Memory/Pool.h"

namespace Correlators {

namespace {
constexpr std::uint32_t kTimerTag = PoolTag("QVtm");
constexpr std::uint64_t kNoExpiry = ~std::uint64_t{0};
}  // namespace

Timer::Timer() { RtlInitializeGenericTableAvl(&table_, &CompareRoutine, &AllocateRoutine, &FreeRoutine, this); }

Timer::~Timer() {
  Stop();
  std::lock_guard<std::mutex> guard(lock_);
  while (Pending* entry = EarliestLocked()) RemoveLocked(entry, false);
}

void Timer::Stop() {
  if (thread_ == nullptr) return;
  stop_.store(true);
  Wake();
  QvWaitForExitThread(thread_, manager_);
  QvReleaseThreadManager(manager_);
  thread_ = nullptr;
}

RTL_GENERIC_COMPARE_RESULTS Timer::CompareRoutine(_RTL_AVL_TABLE*, void* first, void* second) {
  const auto* a = static_cast<const Pending*>(first);
  const auto* b = static_cast<const Pending*>(second);
  if (a->Expiry != b->Expiry) return a->Expiry < b->Expiry ? GenericLessThan : GenericGreaterThan;
  if (a->Seed != b->Seed) return a->Seed < b->Seed ? GenericLessThan : GenericGreaterThan;
  return GenericEqual;
}

void* Timer::AllocateRoutine(_RTL_AVL_TABLE*, std::uint32_t size) { return AllocatePool(NonPagedPool, size, kTimerTag); }
void Timer::FreeRoutine(_RTL_AVL_TABLE*, void* buffer) { FreePool(buffer, kTimerTag); }

NTSTATUS Timer::Initialize(Callback callback, void* context) {
  callback_ = callback;
  context_ = context;
  NTSTATUS status = QvCreateThreadManager(&manager_);
  if (!NT_SUCCESS(status)) return status;
  status = QvCreateThread(&thread_, manager_, &WorkerThread, this);
  if (!NT_SUCCESS(status)) {
    QvReleaseThreadManager(manager_);
    thread_ = nullptr;
  }
  return status;
}

std::uint64_t Timer::QuerySystemTime() { return Platform::CurrentClock().ContinuousTicks(); }

std::uint32_t Timer::GetExpirationSeed() {
  std::lock_guard<std::mutex> guard(lock_);
  return nextSeed_;
}

Timer::Pending* Timer::EarliestLocked() {
  void* restart = nullptr;
  return static_cast<Pending*>(RtlEnumerateGenericTableWithoutSplayingAvl(&table_, &restart));
}

std::uint64_t Timer::GetCurrentExpirationTime() {
  std::lock_guard<std::mutex> guard(lock_);
  const Pending* earliest = EarliestLocked();
  return earliest == nullptr ? kNoExpiry : earliest->Expiry;
}

void Timer::RemoveLocked(Pending* entry, bool keepTuple) {
  RemoveEntryList(&entry->InstanceLink);
  if (!keepTuple) QvTupleFree(nullptr, entry->Tuple);
  RtlDeleteElementGenericTableAvl(&table_, entry);
}

void Timer::Wake() {
  std::lock_guard<std::mutex> guard(wakeMutex_);
  wake_ = true;
  wakeCondition_.notify_one();
}

NTSTATUS Timer::Add(std::uint64_t correlatorId, _QV_CORRELATOR_INSTANCE* instance, std::uint16_t timerId,
                    std::uint32_t delayMs, std::uint64_t key, const _QV_CORRELATOR_TUPLE* tuple) {
  Pending entry{};
  entry.Key = key;
  entry.CorrelatorId = correlatorId;
  entry.Instance = instance;
  entry.TimerId = timerId;
  if (!NT_SUCCESS(QvTupleDuplicate(nullptr, tuple, tuple->TableIndex, &entry.Tuple))) return STATUS_INSUFFICIENT_RESOURCES;
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    entry.Expiry = Platform::AddTicks(QuerySystemTime(), Platform::TicksFromMilliseconds(delayMs));
    entry.Seed = nextSeed_++;
    const Pending* before = EarliestLocked();
    bool inserted = false;
    auto* stored = static_cast<Pending*>(RtlInsertElementGenericTableAvl(&table_, &entry, sizeof entry, &inserted));
    if (stored == nullptr || !inserted) {
      QvTupleFree(nullptr, entry.Tuple);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    InsertTailList(&instance->Timers, &stored->InstanceLink);
    wake = before == nullptr || stored->Expiry < before->Expiry;
  }
  if (wake) Wake();
  return STATUS_SUCCESS;
}

NTSTATUS Timer::Delete(_QV_CORRELATOR_INSTANCE* instance, std::uint16_t timerId) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    const Pending* earliest = EarliestLocked();
    for (LIST_ENTRY* link = instance->Timers.Flink; link != &instance->Timers; link = link->Flink) {
      auto* entry = CONTAINING_RECORD(link, Pending, InstanceLink);
      if (entry->TimerId != timerId) continue;
      wake = entry == earliest;
      RemoveLocked(entry, false);
      break;
    }
  }
  if (wake) Wake();
  return STATUS_SUCCESS;
}

NTSTATUS Timer::DeleteByCorrelator(_QV_CORRELATOR_INSTANCE* instance) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    const Pending* earliest = EarliestLocked();
    wake = earliest != nullptr && earliest->Instance == instance;
    while (!IsListEmpty(&instance->Timers)) RemoveLocked(CONTAINING_RECORD(instance->Timers.Flink, Pending, InstanceLink), false);
  }
  if (wake) Wake();
  return STATUS_SUCCESS;
}

void Timer::WorkerThread(void* self) { static_cast<Timer*>(self)->ProcessTimers(); }

void Timer::ProcessTimers() {
  std::uint64_t next = kNoExpiry;
  for (;;) {
    {
      std::unique_lock<std::mutex> wait(wakeMutex_);
      Platform::CurrentClock().WaitUntil(wakeCondition_, wait, next, [this] { return wake_; });
      wake_ = false;
    }
    if (stop_.load()) return;
    for (;;) {
      _QV_EXPIRATION_ITEM item{};
      {
        std::lock_guard<std::mutex> guard(lock_);
        Pending* earliest = EarliestLocked();
        if (earliest == nullptr) {
          next = kNoExpiry;
          break;
        }
        if (QuerySystemTime() < earliest->Expiry) {
          next = earliest->Expiry;
          break;
        }
        item = {earliest->Key, earliest->Expiry, earliest->Instance, earliest->TimerId, earliest->Tuple};
        RemoveLocked(earliest, true);
      }
      callback_(context_, &item);
      QvTupleFree(nullptr, const_cast<_QV_CORRELATOR_TUPLE*>(item.Tuple));
    }
  }
}

}  // namespace Correlators
