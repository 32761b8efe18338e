#include "Source/Engine/Correlators/Containers.h"

#include "Source/Core/Identifiers/Crc32.h"
#include "Source/Engine/Correlators/ConfigLayout.h"
#include "Source/Engine/Correlators/TableProcessing.h"

#include <cstring>
#include <mutex>
#include <new>

namespace Correlators {

using namespace Layout;

namespace {
std::uint64_t IdOf(LIST_ENTRY* element) { return CONTAINING_RECORD(element, _QV_CORRELATOR_CONTAINER, Link)->CorrelatorId; }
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
  QvInitializeRundown(&made->Rundown);
  const NTSTATUS status = made->Tables.Initialize(LoadU16(spec + kSpecInstanceTableCount), LoadU16(spec + kSpecWildcardTableCount));
  if (!NT_SUCCESS(status)) {
    delete made;
    return status;
  }
  *container = made;
  return STATUS_SUCCESS;
}

void Containers::DestroyContainer(_QV_CORRELATOR_CONTAINER* container) {
  QvWaitForRundownRelease(&container->Rundown);
  TearDownTables(container->Tables, timers_, timerContext_);
  delete container;
}

NTSTATUS Containers::RetrieveContainer(std::uint64_t id, _QV_CORRELATOR_CONTAINER** container) {
  *container = nullptr;
  if (image_ == nullptr) return STATUS_NOT_FOUND;
  table_.AcquireTableLockShared();
  Utils::HashBucket* bucket = nullptr;
  table_.GetBucketByKey(&id, &bucket);
  table_.AcquireBucketLockShared(bucket);
  LIST_ENTRY* found = nullptr;
  table_.FindElement(bucket, &id, this, &found);
  table_.ReleaseBucketLock(bucket);
  NTSTATUS status = STATUS_SUCCESS;
  if (found == nullptr) {
    const std::uint8_t* spec = FindSpecification(*image_, id);
    _QV_CORRELATOR_CONTAINER* made = nullptr;
    status = spec == nullptr ? STATUS_NOT_FOUND : CreateContainer(id, spec, &made);
    if (NT_SUCCESS(status)) {
      table_.AcquireBucketLockExclusive(bucket);
      table_.FindElement(bucket, &id, this, &found);
      if (found == nullptr) {
        table_.InsertElement(bucket, this, &made->Link);
        found = &made->Link;
        made = nullptr;
      }
      table_.ReleaseBucketLock(bucket);
      // Another call registered the container first: use that one.
      if (made != nullptr) DestroyContainer(made);
    }
  }
  table_.ReleaseTableLockShared();
  if (!NT_SUCCESS(status)) return status;
  auto* result = CONTAINING_RECORD(found, _QV_CORRELATOR_CONTAINER, Link);
  if (!QvAcquireRundown(&result->Rundown)) return STATUS_TOO_LATE;
  *container = result;
  return STATUS_SUCCESS;
}

void Containers::ConfigurationUpdate(const std::uint8_t* blob, std::uint64_t length) {
  LIST_ENTRY gone;
  InitializeListHead(&gone);
  {
    std::unique_lock<std::shared_mutex> exclusive(lock_);
    image_ = std::make_unique<ConfigImage>(blob, length);
    // No call runs while the lock is held exclusively, so the buckets are walked without their locks.
    for (std::uint32_t b = 0; b < table_.GetBucketCount(); ++b) {
      Utils::HashBucket* bucket = nullptr;
      table_.GetBucketByHashValue(b, &bucket);
      for (LIST_ENTRY* link = bucket->Head.Flink; link != &bucket->Head;) {
        LIST_ENTRY* next = link->Flink;
        auto* container = CONTAINING_RECORD(link, _QV_CORRELATOR_CONTAINER, Link);
        if (const std::uint8_t* spec = FindSpecification(*image_, container->CorrelatorId)) {
          container->Spec = spec;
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
  std::shared_lock<std::shared_mutex> shared(lock_);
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
