#pragma once
// The storage manager's locker: 256 reader-writer locks, each on its own cache line, handed to
// collections as their partition locks. The first 100 are reserved in consecutive blocks for the known
// collections; any other collection GUID gets one lock of its own, the next free one from 100 upward,
// and keeps it while the locker lives.

#include <cstdint>

#include "NtCompat/Guid.h"
#include "NtCompat/Status.h"

namespace StorageManager::Locker {

inline constexpr std::uint32_t kLockCount = 256;
inline constexpr std::uint32_t kReservedLocks = 100;

NTSTATUS Initialize();
void Close();

// The first lock of the collection and how many it has (its partition count); no lock left:
// STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS Reserve(const GUID& collectionId, std::uint32_t* firstLock, std::uint32_t* lockCount);

void AcquireShared(std::uint32_t lock);
void AcquireExclusive(std::uint32_t lock);
// Releases the lock as the calling thread holds it: exclusively when it is the recorded writer.
void Release(std::uint32_t lock);
// How often the lock was acquired.
std::uint64_t Acquisitions(std::uint32_t lock);

}  // namespace StorageManager::Locker
