#include "Source/Core/Storage/StorageLocker.h"

#include <atomic>
#include <iterator>
#include <mutex>
#include <new>

#include "Source/Core/Memory/CacheAligned.h"
#include "Source/Core/Storage/StorageLock.h"
#include "Source/Core/Storage/StorageManager.h"

namespace StorageManager::Locker {

namespace {

struct alignas(QV_CACHE_LINE_SIZE) PartitionLock {
  Stm::RwLock lock;
  std::atomic<std::uint64_t> acquisitions{0};
};

struct LockReservation {
  GUID collectionId;
  std::uint32_t lockCount;
};

// In this order, as consecutive blocks from lock 0.
constexpr LockReservation g_LockReservations[] = {
    {GUID_PROCESS_TABLE, 24},
    {GUID_USER_IDENTITY_TABLE, 8},
    {GUID_FILE_IDENTIFIERS_TABLE, 8},
    {GUID_FILE_HASH_TABLE, 8},
    {GUID_MODULE_TABLE, 8},
    {GUID_PATTERN_HANDLING_TABLE, 8},
    {GUID_PATTERN_TREE_WHITELISTING_TABLE, 8},
    {GUID_PATTERN_PROCESS_WHITELISTING_TABLE, 8},
    {GUID_TREE_DATA_CONTROL_PATTERNS_TABLE, 4},
    {GUID_PROCESS_DATA_CONTROL_PATTERNS_TABLE, 4},
    {GUID_RUNTIME_SYSTEM_TABLE, 4},
    {GUID_MD5MODULE_TABLE, 1},
    {GUID_PATTERN_TAG_IDENTITIES_TABLE, 1},
    {GUID_TREE_TABLE, 1},
    {GUID_SYSTEM_TABLE, 1},
    {GUID_MULTI_PARTITION_TEST_COLLECTION, 4},
};

constexpr std::uint32_t ReservedTotal() {
  std::uint32_t total = 0;
  for (const LockReservation& reservation : g_LockReservations) total += reservation.lockCount;
  return total;
}
static_assert(ReservedTotal() == kReservedLocks);

struct LockerState {
  PartitionLock* locks;
  std::mutex assignLock;
  GUID assigned[kLockCount - kReservedLocks];  // owners of the locks from 100 upward
  std::uint32_t assignedCount;
};

LockerState* g_Locker = nullptr;

PartitionLock& LockAt(std::uint32_t lock) { return g_Locker->locks[lock]; }

}  // namespace

NTSTATUS Initialize() {
  if (g_Locker != nullptr) return STATUS_SUCCESS;
  auto* state = new (std::nothrow) LockerState{};
  if (state == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  void* buffer = QvAllocateCacheAlignedBuffer(NonPagedPool, sizeof(PartitionLock) * kLockCount);
  if (buffer == nullptr) {
    delete state;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  state->locks = static_cast<PartitionLock*>(buffer);
  for (std::uint32_t i = 0; i < kLockCount; ++i) new (&state->locks[i]) PartitionLock{};
  g_Locker = state;
  return STATUS_SUCCESS;
}

void Close() {
  if (g_Locker == nullptr) return;
  for (std::uint32_t i = 0; i < kLockCount; ++i) g_Locker->locks[i].~PartitionLock();
  QvFreeCacheAlignedBuffer(g_Locker->locks);
  delete g_Locker;
  g_Locker = nullptr;
}

NTSTATUS Reserve(const GUID& collectionId, std::uint32_t* firstLock, std::uint32_t* lockCount) {
  std::uint32_t first = 0;
  for (const LockReservation& reservation : g_LockReservations) {
    if (reservation.collectionId == collectionId) {
      *firstLock = first;
      *lockCount = reservation.lockCount;
      return STATUS_SUCCESS;
    }
    first += reservation.lockCount;
  }
  std::lock_guard guard(g_Locker->assignLock);
  std::uint32_t index = 0;
  while (index < g_Locker->assignedCount && !(g_Locker->assigned[index] == collectionId)) ++index;
  if (index == g_Locker->assignedCount) {
    if (index == std::size(g_Locker->assigned)) return STATUS_INSUFFICIENT_RESOURCES;
    g_Locker->assigned[g_Locker->assignedCount++] = collectionId;
  }
  *firstLock = kReservedLocks + index;
  *lockCount = 1;
  return STATUS_SUCCESS;
}

void AcquireShared(std::uint32_t lock) {
  LockAt(lock).acquisitions.fetch_add(1, std::memory_order_relaxed);
  LockAt(lock).lock.lock_shared();
}

void AcquireExclusive(std::uint32_t lock) {
  LockAt(lock).acquisitions.fetch_add(1, std::memory_order_relaxed);
  LockAt(lock).lock.lock();
}

void Release(std::uint32_t lock) {
  Stm::RwLock& target = LockAt(lock).lock;
  if (target.OwnedByCurrentThread()) {
    target.unlock();
  } else {
    target.unlock_shared();
  }
}

std::uint64_t Acquisitions(std::uint32_t lock) { return LockAt(lock).acquisitions.load(std::memory_order_relaxed); }

}  // namespace StorageManager::Locker
