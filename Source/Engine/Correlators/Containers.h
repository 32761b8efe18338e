#pragma once
// The registry of correlator containers and the active configuration. A container holds the tables of
// one correlator specification; it is made on first use and kept across configuration swaps while its
// correlator id stays configured. Calls hold the registry shared for their whole run, so a swap
// (exclusive) never changes a specification under a running call, and the previous blob is no longer
// read once the swap returns.
//
// The registry changes only under its lock held exclusively: a swap, and the rare registration of a
// new container. So a call finds its container without any further lock or reference: its shared hold
// is the container's run-down protection (a swap takes containers out while it holds the lock
// exclusively, so every call that could have found them has ended). The lock counts readers in a
// slot per thread, so calls on different threads write no common cache line.

#include "NtCompat/ListEntry.h"
#include "NtCompat/Status.h"
#include "Source/Core/Containers/HashTable.h"
#include "Source/Core/Sync/ReadMostlyLock.h"
#include "Source/Engine/Correlators/ConfigImage.h"
#include "Source/Engine/Correlators/CorrelatorTables.h"
#include "Source/Engine/Correlators/ResolvedSpec.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace Correlators {

struct _QV_CORRELATOR_CONTAINER {
  LIST_ENTRY Link;
  std::uint64_t CorrelatorId;
  const std::uint8_t* Spec;
  ResolvedSpec Resolved;  // of Spec in the active configuration
  CorrelatorTables Tables;
};

class Containers final : Utils::IHashValue, Utils::IHashCompare {
 public:
  static constexpr std::uint32_t kBuckets = 2048;

  using TimerRemover = void (*)(void* context, _QV_CORRELATOR_INSTANCE* instance);

  Containers(TimerRemover timers, void* timerContext) : timers_(timers), timerContext_(timerContext) {}
  ~Containers();
  NTSTATUS Initialize();

  // Installs a validated blob; containers whose id stays with the same numbers of tables keep their
  // instances, the others are destroyed.
  void ConfigurationUpdate(const ConfigImage& image);

  // The registry held shared for a call's whole run (not recursive: one hold per thread at a time).
  class SharedHold {
   public:
    explicit SharedHold(Containers& registry) : lock_(registry.lock_) { lock_.LockShared(); }
    ~SharedHold() { lock_.UnlockShared(); }
    SharedHold(const SharedHold&) = delete;
    SharedHold& operator=(const SharedHold&) = delete;

   private:
    Utils::ReadMostlyLock& lock_;
  };

  // The active configuration, or null; the caller holds a SharedHold.
  const ConfigImage* Image() const { return image_.get(); }

  // The container of `id`, valid while the caller's SharedHold lasts. A container made here is
  // registered under the lock held exclusively: the caller's hold is let go and taken again meanwhile,
  // so the caller reads nothing of the configuration before this call. 0xC0000225 without a
  // configuration or specification.
  NTSTATUS RetrieveContainer(std::uint64_t id, _QV_CORRELATOR_CONTAINER** container) {
    const LastFound& last = lastFound_;
    if (image_ != nullptr && last.Registry == this && last.Generation == generation_ && last.Id == id) {
      *container = last.Container;
      return STATUS_SUCCESS;
    }
    return FindOrRegisterContainer(id, container);
  }

  // Containers currently registered (tests).
  std::uint32_t Count();

 private:
  std::uint64_t ComputeHashByValue(LIST_ENTRY* element) override;
  std::uint64_t ComputeHashByKey(const void* key) override;
  std::uint32_t Compare(LIST_ENTRY* element, const void* key) override;
  void Insert(LIST_ENTRY* bucketHead, LIST_ENTRY* element) override { InsertTailList(bucketHead, element); }

  NTSTATUS FindOrRegisterContainer(std::uint64_t id, _QV_CORRELATOR_CONTAINER** container);
  const std::uint8_t* FindSpecification(const ConfigImage& image, std::uint64_t id) const;
  _QV_CORRELATOR_CONTAINER* FindContainer(std::uint64_t id);
  // Under the lock held exclusively: a container for `id` unless one is registered already.
  NTSTATUS RegisterContainer(std::uint64_t id);
  NTSTATUS CreateContainer(std::uint64_t id, const std::uint8_t* spec, _QV_CORRELATOR_CONTAINER** container);
  void DestroyContainer(_QV_CORRELATOR_CONTAINER* container);

  // The container this thread found last, and in which registry and generation: while the registry's
  // generation is the same, its table still holds that container under that id.
  struct LastFound {
    const Containers* Registry;
    std::uint64_t Generation;
    std::uint64_t Id;
    _QV_CORRELATOR_CONTAINER* Container;
  };
  static constinit inline thread_local LastFound lastFound_{};
  static std::atomic<std::uint64_t> nextGeneration_;
  // A new value whenever the table changes (under the lock held exclusively); no two registries, and
  // no two states of one, share a value.
  void NewGeneration() { generation_ = nextGeneration_.fetch_add(1, std::memory_order_relaxed); }

  TimerRemover timers_;
  void* timerContext_;
  std::uint64_t generation_ = nextGeneration_.fetch_add(1, std::memory_order_relaxed);
  Utils::ReadMostlyLock lock_;
  std::unique_ptr<ConfigImage> image_;
  Utils::HashTable table_;
};

}  // namespace Correlators
