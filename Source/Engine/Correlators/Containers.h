#pragma once
// The registry of correlator containers and the active configuration. A container holds the tables of
// one correlator specification; it is made on first use and kept across configuration swaps while its
// correlator id stays configured. Calls hold the registry shared for their whole run, so a swap
// (exclusive) never changes a specification under a running call, and the previous blob is no longer
// read once the swap returns.

#include "NtCompat/ListEntry.h"
#include "NtCompat/Status.h"
#include "Source/Core/Containers/HashTable.h"
#include "Source/Core/Sync/Rundown.h"
#include "Source/Engine/Correlators/ConfigImage.h"
#include "Source/Engine/Correlators/CorrelatorTables.h"

#include <cstdint>
#include <memory>
#include <shared_mutex>

namespace Correlators {

struct _QV_CORRELATOR_CONTAINER {
  LIST_ENTRY Link;
  std::uint64_t CorrelatorId;
  QV_RUNDOWN_REF Rundown;
  const std::uint8_t* Spec;
  CorrelatorTables Tables;
};

class Containers final : Utils::IHashValue, Utils::IHashCompare {
 public:
  static constexpr std::uint32_t kBuckets = 2048;

  using TimerRemover = void (*)(void* context, _QV_CORRELATOR_INSTANCE* instance);

  Containers(TimerRemover timers, void* timerContext) : timers_(timers), timerContext_(timerContext) {}
  ~Containers();
  NTSTATUS Initialize();

  // Installs a validated blob; containers whose id stays keep their instances.
  void ConfigurationUpdate(const std::uint8_t* blob, std::uint64_t length);

  // Taken shared by every call for its whole run.
  std::shared_mutex& Lock() { return lock_; }
  // The active configuration, or null; the caller holds Lock().
  const ConfigImage* Image() const { return image_.get(); }

  // The container of `id` with its run-down reference acquired; the caller holds Lock() shared.
  // 0xC0000225 without a configuration or specification, 0xC0000189 when it runs down.
  NTSTATUS RetrieveContainer(std::uint64_t id, _QV_CORRELATOR_CONTAINER** container);
  static void ReleaseContainer(_QV_CORRELATOR_CONTAINER* container) { QvReleaseRundown(&container->Rundown); }

  // Containers currently registered (tests).
  std::uint32_t Count();

 private:
  std::uint64_t ComputeHashByValue(LIST_ENTRY* element) override;
  std::uint64_t ComputeHashByKey(const void* key) override;
  std::uint32_t Compare(LIST_ENTRY* element, const void* key) override;
  void Insert(LIST_ENTRY* bucketHead, LIST_ENTRY* element) override { InsertTailList(bucketHead, element); }

  const std::uint8_t* FindSpecification(const ConfigImage& image, std::uint64_t id) const;
  NTSTATUS CreateContainer(std::uint64_t id, const std::uint8_t* spec, _QV_CORRELATOR_CONTAINER** container);
  void DestroyContainer(_QV_CORRELATOR_CONTAINER* container);

  TimerRemover timers_;
  void* timerContext_;
  std::shared_mutex lock_;
  std::unique_ptr<ConfigImage> image_;
  Utils::HashTable table_;
};

}  // namespace Correlators
