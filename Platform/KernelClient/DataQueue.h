#pragma once
// Shared-memory data queue: one producer and one consumer in different processes exchange entries
// through a ring in a shared mapping. The layout is the platform's: a 12-byte header {queue size, head,
// tail} followed by `queueSize` bytes of entries, each {u32 size, data} padded to 4 bytes. An entry that
// does not fit between the tail and the end is written at offset 0; its size is also left at the old
// tail (when 4 bytes remain there) so the consumer knows to wrap.
//
// The producer owns `tail`, the consumer owns `head`; both are published with release stores and read
// with acquire loads. Every offset read from the shared memory is checked against the queue's bounds
// before use, since the other side may be faulty.

#include <cstddef>
#include <cstdint>

#include "NtCompat/KernReturn.h"

struct IODataQueueEntry {
  std::uint32_t size;
  std::uint8_t data[4];
};

struct IODataQueueMemory {
  std::uint32_t queueSize;
  std::uint32_t head;
  std::uint32_t tail;
  IODataQueueEntry queue[1];
};

constexpr std::uint32_t DATA_QUEUE_ENTRY_HEADER_SIZE = 4;
constexpr std::uint32_t DATA_QUEUE_MEMORY_HEADER_SIZE = 12;

namespace Platform::KernelClient {

// Bytes one entry of `dataSize` bytes occupies in the ring (header and padding included).
constexpr std::uint64_t DataQueueEntrySpan(std::uint64_t dataSize) {
  return DATA_QUEUE_ENTRY_HEADER_SIZE + ((dataSize + 3) & ~std::uint64_t{3});
}

// Prepares `memory` (of `memorySize` bytes) as an empty queue of the largest size that fits.
// Returns false when the memory cannot hold a header.
bool DataQueueInitialize(void* memory, std::size_t memorySize);

// Result of an enqueue: the code and whether the queue was empty just before this entry became visible
// to the consumer (the moment the producer must wake it).
struct EnqueueResult {
  kern_return_t status;
  bool becameNonEmpty;
};

// Appends one entry. kIOReturnOverrun when it does not fit now, kIOReturnBadArgument when it can never
// fit, kIOReturnError when the header is corrupt. `memorySize` bounds every access (0: trust the header).
EnqueueResult DataQueueEnqueue(IODataQueueMemory* queue, std::size_t memorySize, const void* data,
                               std::uint32_t dataSize);

// The head entry, or nullptr when the queue is empty. A head that does not frame a valid entry is
// skipped to the tail (the framing is lost, nothing behind it can be found) and nullptr is returned.
IODataQueueEntry* DataQueuePeek(IODataQueueMemory* queue, std::size_t memorySize);

// Copies the head entry into `data` (capacity *dataSize) and removes it. kIOReturnUnderrun when empty;
// kIOReturnNoSpace with *dataSize set to the entry's size when the buffer is too small (nothing removed);
// with `data` null the entry is removed without copying. kIOReturnError when the framing is corrupt (the
// queue is then skipped to its tail, see DataQueuePeek).
kern_return_t DataQueueDequeue(IODataQueueMemory* queue, std::size_t memorySize, void* data, std::uint32_t* dataSize);

// Records the size of a mapping so the user-space data-queue calls below can bound their accesses by it; done by
// IOConnectMapMemory64 and undone by IOConnectUnmapMemory64.
void RegisterDataQueueMapping(const void* address, std::size_t size);
void UnregisterDataQueueMapping(const void* address);
std::size_t RegisteredDataQueueMappingSize(const void* address);

}  // namespace Platform::KernelClient

// The user-space data-queue calls, bounded by the registered mapping size when there is one.
IODataQueueEntry* IODataQueuePeek(IODataQueueMemory* dataQueue);
kern_return_t IODataQueueDequeue(IODataQueueMemory* dataQueue, void* data, std::uint32_t* dataSize);
kern_return_t IODataQueueEnqueue(IODataQueueMemory* dataQueue, void* data, std::uint32_t dataSize);
bool IODataQueueDataAvailable(IODataQueueMemory* dataQueue);
