#include "Platform/KernelClient/DataQueue.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace Platform::KernelClient {
namespace {

using Word = std::atomic_ref<std::uint32_t>;

std::uint8_t* EntriesOf(IODataQueueMemory* queue) {
  return reinterpret_cast<std::uint8_t*>(queue) + DATA_QUEUE_MEMORY_HEADER_SIZE;
}

// A consistent snapshot of the header, or nothing when it cannot be trusted.
struct Header {
  std::uint64_t queueSize;
  std::uint64_t head;
  std::uint64_t tail;
};

bool ReadHeader(IODataQueueMemory* queue, std::size_t memorySize, bool asProducer, Header& out) {
  if (queue == nullptr) return false;
  if (memorySize != 0 && memorySize < DATA_QUEUE_MEMORY_HEADER_SIZE) return false;
  out.queueSize = Word(queue->queueSize).load(std::memory_order_relaxed);
  // The side that owns an index reads it relaxed. The other side's index is read seq_cst: with the seq_cst stores below
  // this makes the wake-up check race-free (either the consumer sees the new entry before it waits, or the producer
  // sees that the consumer took everything up to the old tail and wakes it).
  out.head = Word(queue->head).load(asProducer ? std::memory_order_seq_cst : std::memory_order_relaxed);
  out.tail = Word(queue->tail).load(asProducer ? std::memory_order_relaxed : std::memory_order_seq_cst);
  if (out.queueSize % 4 != 0) return false;
  if (memorySize != 0 && out.queueSize > memorySize - DATA_QUEUE_MEMORY_HEADER_SIZE) return false;
  if (out.head > out.queueSize || out.tail > out.queueSize) return false;
  if (out.head % 4 != 0 || out.tail % 4 != 0) return false;
  return true;
}

std::uint32_t LoadSize(IODataQueueMemory* queue, std::uint64_t offset) {
  std::uint32_t size;
  std::memcpy(&size, EntriesOf(queue) + offset, sizeof size);
  return size;
}

// Where the head entry lies. Returns false when the queue is empty (`corrupt` false) or when the bytes
// at the head do not frame an entry (`corrupt` true).
struct HeadEntry {
  std::uint64_t offset;
  std::uint32_t size;
  std::uint64_t next;
};

bool LocateHead(IODataQueueMemory* queue, const Header& h, HeadEntry& entry, bool& corrupt) {
  corrupt = false;
  if (h.head == h.tail) return false;
  std::uint64_t offset = h.head;
  if (h.queueSize - h.head < DATA_QUEUE_ENTRY_HEADER_SIZE) {
    offset = 0;
  } else if (h.head + DataQueueEntrySpan(LoadSize(queue, h.head)) > h.queueSize) {
    offset = 0;  // the size at the head marks an entry written at the start
  }
  const bool wrapped = offset == 0 && h.head != 0;
  std::uint64_t limit = h.queueSize;
  if (wrapped) {
    if (h.tail >= h.head) return corrupt = true, false;
    limit = h.tail;
  } else if (h.tail > h.head) {
    limit = h.tail;
  }
  if (limit - offset < DATA_QUEUE_ENTRY_HEADER_SIZE) return corrupt = true, false;
  const std::uint32_t size = LoadSize(queue, offset);
  const std::uint64_t span = DataQueueEntrySpan(size);
  if (span > limit - offset) return corrupt = true, false;
  entry = {offset, size, offset + span};
  return true;
}

void SkipToTail(IODataQueueMemory* queue, const Header& h) {
  if (h.tail <= h.queueSize) Word(queue->head).store(static_cast<std::uint32_t>(h.tail), std::memory_order_seq_cst);
}

}  // namespace

bool DataQueueInitialize(void* memory, std::size_t memorySize) {
  if (memory == nullptr || memorySize < DATA_QUEUE_MEMORY_HEADER_SIZE) return false;
  auto* queue = static_cast<IODataQueueMemory*>(memory);
  std::uint64_t size = (memorySize - DATA_QUEUE_MEMORY_HEADER_SIZE) & ~std::uint64_t{3};
  if (size > 0xFFFFFFFCu) size = 0xFFFFFFFCu;
  queue->queueSize = static_cast<std::uint32_t>(size);
  Word(queue->head).store(0, std::memory_order_relaxed);
  Word(queue->tail).store(0, std::memory_order_release);
  return true;
}

EnqueueResult DataQueueEnqueue(IODataQueueMemory* queue, std::size_t memorySize, const void* data,
                               std::uint32_t dataSize) {
  Header h;
  if (!ReadHeader(queue, memorySize, /*asProducer=*/true, h)) return {kIOReturnError, false};
  if (dataSize != 0 && data == nullptr) return {kIOReturnBadArgument, false};
  const std::uint64_t span = DataQueueEntrySpan(dataSize);
  if (span > h.queueSize) return {kIOReturnBadArgument, false};

  std::uint64_t offset;
  bool marker = false;
  if (h.tail >= h.head) {
    if (h.tail + span <= h.queueSize) {
      offset = h.tail;
    } else if (span < h.head) {
      // Wrap: the tail must stay short of the head, or a full queue would read as empty.
      offset = 0;
      marker = h.queueSize - h.tail >= DATA_QUEUE_ENTRY_HEADER_SIZE;
    } else {
      return {kIOReturnOverrun, false};
    }
  } else if (h.tail + span < h.head) {
    offset = h.tail;
  } else {
    return {kIOReturnOverrun, false};
  }

  std::uint8_t* entries = EntriesOf(queue);
  std::memcpy(entries + offset, &dataSize, sizeof dataSize);
  if (dataSize != 0) std::memcpy(entries + offset + DATA_QUEUE_ENTRY_HEADER_SIZE, data, dataSize);
  if (marker) std::memcpy(entries + h.tail, &dataSize, sizeof dataSize);

  // Publishes the entry, then looks at the head again: either the consumer sees this entry before it
  // waits, or this load sees that it has taken everything up to the old tail and must be woken.
  Word(queue->tail).store(static_cast<std::uint32_t>(offset + span), std::memory_order_seq_cst);
  const std::uint32_t headNow = Word(queue->head).load(std::memory_order_seq_cst);
  return {kIOReturnSuccess, headNow == h.tail};
}

IODataQueueEntry* DataQueuePeek(IODataQueueMemory* queue, std::size_t memorySize) {
  Header h;
  if (!ReadHeader(queue, memorySize, /*asProducer=*/false, h)) return nullptr;
  HeadEntry entry;
  bool corrupt;
  if (!LocateHead(queue, h, entry, corrupt)) {
    if (corrupt) SkipToTail(queue, h);
    return nullptr;
  }
  return reinterpret_cast<IODataQueueEntry*>(EntriesOf(queue) + entry.offset);
}

kern_return_t DataQueueDequeue(IODataQueueMemory* queue, std::size_t memorySize, void* data, std::uint32_t* dataSize) {
  Header h;
  if (!ReadHeader(queue, memorySize, /*asProducer=*/false, h)) return kIOReturnError;
  if (data != nullptr && dataSize == nullptr) return kIOReturnBadArgument;
  HeadEntry entry;
  bool corrupt;
  if (!LocateHead(queue, h, entry, corrupt)) {
    if (!corrupt) return kIOReturnUnderrun;
    SkipToTail(queue, h);
    return kIOReturnError;
  }
  if (data != nullptr) {
    if (entry.size > *dataSize) {
      *dataSize = entry.size;
      return kIOReturnNoSpace;
    }
    std::memcpy(data, EntriesOf(queue) + entry.offset + DATA_QUEUE_ENTRY_HEADER_SIZE, entry.size);
  }
  if (dataSize != nullptr) *dataSize = entry.size;
  // seq_cst: pairs with the producer's tail store and head load (see DataQueueEnqueue).
  Word(queue->head).store(static_cast<std::uint32_t>(entry.next), std::memory_order_seq_cst);
  return kIOReturnSuccess;
}

namespace {

// A handful of mappings per process; a fixed table keeps the lookup free of locks.
struct MappingSlot {
  std::atomic<std::uintptr_t> address{0};
  std::atomic<std::size_t> size{0};
};
std::array<MappingSlot, 64> gMappings;

// Mappings beyond the table (queues are mapped anew on every connection and never unmapped, so a long
// run can hold more): kept under a lock, looked at only once the table has overflowed. Never destroyed,
// since queue threads may still look up while the process exits.
struct OverflowMappings {
  std::mutex lock;
  std::unordered_map<std::uintptr_t, std::size_t> sizes;
};
std::atomic<bool> gOverflowed{false};
OverflowMappings& Overflow() {
  static OverflowMappings& overflow = *new OverflowMappings;
  return overflow;
}

}  // namespace

void RegisterDataQueueMapping(const void* address, std::size_t size) {
  const auto key = reinterpret_cast<std::uintptr_t>(address);
  for (MappingSlot& slot : gMappings) {
    std::uintptr_t expected = 0;
    if (slot.address.compare_exchange_strong(expected, key, std::memory_order_acq_rel)) {
      slot.size.store(size, std::memory_order_release);
      return;
    }
  }
  OverflowMappings& overflow = Overflow();
  std::lock_guard guard(overflow.lock);
  overflow.sizes[key] = size;
  gOverflowed.store(true, std::memory_order_release);
}

void UnregisterDataQueueMapping(const void* address) {
  const auto key = reinterpret_cast<std::uintptr_t>(address);
  for (MappingSlot& slot : gMappings) {
    if (slot.address.load(std::memory_order_acquire) != key) continue;
    slot.size.store(0, std::memory_order_release);
    std::uintptr_t expected = key;
    if (slot.address.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return;
  }
  if (!gOverflowed.load(std::memory_order_acquire)) return;
  OverflowMappings& overflow = Overflow();
  std::lock_guard guard(overflow.lock);
  overflow.sizes.erase(key);
}

std::size_t RegisteredDataQueueMappingSize(const void* address) {
  const auto key = reinterpret_cast<std::uintptr_t>(address);
  for (MappingSlot& slot : gMappings) {
    if (slot.address.load(std::memory_order_acquire) == key) return slot.size.load(std::memory_order_acquire);
  }
  if (!gOverflowed.load(std::memory_order_acquire)) return 0;
  OverflowMappings& overflow = Overflow();
  std::lock_guard guard(overflow.lock);
  auto found = overflow.sizes.find(key);
  return found != overflow.sizes.end() ? found->second : 0;
}

}  // namespace Platform::KernelClient

using namespace Platform::KernelClient;

IODataQueueEntry* IODataQueuePeek(IODataQueueMemory* dataQueue) {
  return DataQueuePeek(dataQueue, RegisteredDataQueueMappingSize(dataQueue));
}

kern_return_t IODataQueueDequeue(IODataQueueMemory* dataQueue, void* data, std::uint32_t* dataSize) {
  return DataQueueDequeue(dataQueue, RegisteredDataQueueMappingSize(dataQueue), data, dataSize);
}

kern_return_t IODataQueueEnqueue(IODataQueueMemory* dataQueue, void* data, std::uint32_t dataSize) {
  return DataQueueEnqueue(dataQueue, RegisteredDataQueueMappingSize(dataQueue), data, dataSize).status;
}

bool IODataQueueDataAvailable(IODataQueueMemory* dataQueue) { return IODataQueuePeek(dataQueue) != nullptr; }
