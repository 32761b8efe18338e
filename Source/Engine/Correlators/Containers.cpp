#include "Source/Engine/Correlators/Containers.h"

#include "Source/Core/Identifiers/Crc32.h"
#include "Source/Engine/Correlators/ConfigLayout.h"
#include "Source/Engine/Correlators/TableProcessing.h"

#include <cstring>
#include <new>

namespace Correlators {

using namespace Layout;

std::atomic<std::uint64_t> Containers::nextGeneration_{1};

namespace {
// The registry lock held exclusively for a scope.
class ExclusiveHold {
 public:
  explicit ExclusiveHold(Utils::ReadMostlyLock& lock) : lock_(lock) { lock_.Lock(); }
  ~ExclusiveHold() { lock_.Unlock(); }
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;

 private:
  Utils::ReadMostlyLock& lock_;
};

// A container serves a new specification of its id only with the rows of tables that one names; else
// it goes, and the id gets a container of the new shape on first use.
bool HasTablesOf(const _QV_CORRELATOR_CONTAINER& container, const std::uint8_t* spec) {
  return container.Tables.InstanceTableCount() == LoadU16(spec + kSpecInstanceTableCount) &&
         container.Tables.WildcardTableCount() == LoadU16(spec + kSpecWildcardTableCount);
}

std::uint64_t IdOf(LIST_ENTRY* element) {
  return CONTAINING_RECORD(element, _QV_CORRELATOR_CONTAINER, Link)->CorrelatorId;
}
}  // namespace

Containers::~Containers() {
  if (table_.GetBucketCount() == 0) return;
  for (std::uint32_t b = 0; b < table_.GetBucketCount(); ++b) {
    Utils::HashBucket* bucket = nullptr;
    table_.GetBucketByHashValue(b, &bucket);
    while (!IsListEmpty(&bucket->Head)) {
      LIST_ENTRY* link = bucket->Head.Flink;
      table_.RemoveElement(bucket, link);
      DestroyContainer(CONTAINING_RECORD(link, _QV_CORRELATOR_CONTAINER, Link));
    }
  }
}

NTSTATUS Containers::Initialize() { return table_.Initialize(this, kBuckets, true, false); }

std::uint64_t Containers::ComputeHashByValue(LIST_ENTRY* element) {
  const std::uint64_t id = IdOf(element);
  return Crc32(0, &id, sizeof id);
}
std::uint64_t Containers::ComputeHashByKey(const void* key) { return Crc32(0, key, sizeof(std::uint64_t)); }
std::uint32_t Containers::Compare(LIST_ENTRY* element, const void* key) {
  const std::uint64_t id = IdOf(element);
  return std::memcmp(&id, key, sizeof id) == 0 ? Utils::kHashCompareEqual : 0;
}

const std::uint8_t* Containers::FindSpecification(const ConfigImage& image, std::uint64_t id) const {
  const std::uint16_t count = LoadU16(image.Begin() + kConfigSpecCount);
  const std::uint8_t* specs = image.Resolve(image.Begin() + kConfigSpecs, count, kSpecSize);
  if (specs == nullptr) return nullptr;
  for (std::uint16_t s = 0; s < count; ++s) {
    if (LoadU64(specs + std::size_t{s} * kSpecSize + kSpecId) == id) return specs + std::size_t{s} * kSpecSize;
  }
  return nullptr;
}

NTSTATUS Containers::CreateContainer(std::uint64_t id, const std::uint8_t* spec, _QV_CORRELATOR_CONTAINER** container) {
  auto* made = new (std::nothrow) _QV_CORRELATOR_CONTAINER{};
  if (made == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  made->CorrelatorId = id;
  made->Spec = spec;
  made->Resolved.Build(*image_, spec);
  const NTSTATUS status =
      made->Tables.Initialize(LoadU16(spec + kSpecInstanceTableCount), LoadU16(spec + kSpecWildcardTableCount));
  if (!NT_SUCCESS(status)) {
    delete made;
    return status;
  }
  *container = made;
  return STATUS_SUCCESS;
}

void Containers::DestroyContainer(_QV_CORRELATOR_CONTAINER* container) {
  TearDownTables(container->Tables, timers_, timerContext_);
  delete container;
}

// Readers walk the bucket without its lock: the table changes only under the registry lock held
// exclusively, and never grows (no target depth).
_QV_CORRELATOR_CONTAINER* Containers::FindContainer(std::uint64_t id) {
  Utils::HashBucket* bucket = nullptr;
  table_.GetBucketByHashValue(ComputeHashByKey(&id), &bucket);
  for (LIST_ENTRY* at = bucket->Head.Flink; at != &bucket->Head; at = at->Flink) {
    if (IdOf(at) == id) return CONTAINING_RECORD(at, _QV_CORRELATOR_CONTAINER, Link);
  }
  return nullptr;
}

NTSTATUS Containers::FindOrRegisterContainer(std::uint64_t id, _QV_CORRELATOR_CONTAINER** container) {
  *container = nullptr;
  if (image_ == nullptr) return STATUS_NOT_FOUND;
  LastFound& last = lastFound_;
  if (_QV_CORRELATOR_CONTAINER* found = FindContainer(id)) {
    last = {this, generation_, id, found};
    *container = found;
    return STATUS_SUCCESS;
  }
  if (FindSpecification(*image_, id) == nullptr) return STATUS_NOT_FOUND;
  // First use: register it under the lock held exclusively, unless a racing call did first.
  NTSTATUS status;
  lock_.UnlockShared();
  {
    ExclusiveHold exclusive(lock_);
    status = RegisterContainer(id);
  }
  lock_.LockShared();
  if (!NT_SUCCESS(status)) return status;
  // A swap may have come between the two holds: look again under the caller's hold.
  *container = FindContainer(id);
  return *container != nullptr ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

NTSTATUS Containers::RegisterContainer(std::uint64_t id) {
  NTSTATUS status = STATUS_SUCCESS;
  const std::uint8_t* spec = image_ != nullptr ? FindSpecification(*image_, id) : nullptr;
  if (spec == nullptr) {
    status = STATUS_NOT_FOUND;  // a swap took it away meanwhile
  } else if (FindContainer(id) == nullptr) {
    _QV_CORRELATOR_CONTAINER* made = nullptr;
    status = CreateContainer(id, spec, &made);
    if (NT_SUCCESS(status)) {
      Utils::HashBucket* bucket = nullptr;
      table_.GetBucketByKey(&id, &bucket);
      table_.InsertElement(bucket, this, &made->Link);
      NewGeneration();
    }
  }
  return status;
}

void Containers::ConfigurationUpdate(const ConfigImage& image) {
  LIST_ENTRY gone;
  InitializeListHead(&gone);
  {
    ExclusiveHold exclusive(lock_);
    NewGeneration();
    image_ = std::make_unique<ConfigImage>(image);
    // No call runs while the lock is held exclusively, so the buckets are walked without their locks.
    for (std::uint32_t b = 0; b < table_.GetBucketCount(); ++b) {
      Utils::HashBucket* bucket = nullptr;
      table_.GetBucketByHashValue(b, &bucket);
      for (LIST_ENTRY* link = bucket->Head.Flink; link != &bucket->Head;) {
        LIST_ENTRY* next = link->Flink;
        auto* container = CONTAINING_RECORD(link, _QV_CORRELATOR_CONTAINER, Link);
        const std::uint8_t* spec = FindSpecification(*image_, container->CorrelatorId);
        if (spec != nullptr && HasTablesOf(*container, spec)) {
          container->Spec = spec;
          container->Resolved.Build(*image_, spec);
        } else {
          table_.RemoveElement(bucket, link);
          InsertTailList(&gone, link);
        }
        link = next;
      }
    }
  }
  while (!IsListEmpty(&gone)) {
    LIST_ENTRY* link = gone.Flink;
    RemoveEntryList(link);
    DestroyContainer(CONTAINING_RECORD(link, _QV_CORRELATOR_CONTAINER, Link));
  }
}

std::uint32_t Containers::Count() {
  SharedHold shared(*this);
  std::uint32_t count = 0;
  table_.AcquireTableLockShared();
  for (std::uint32_t b = 0; b < table_.GetBucketCount(); ++b) {
    Utils::HashBucket* bucket = nullptr;
    table_.GetBucketByHashValue(b, &bucket);
    count += table_.GetBucketDepth(bucket);
  }
  table_.ReleaseTableLockShared();
  return count;
}

}  // namespace Correlators
