#include "Source/Engine/Correlators/Instance.h"

#include "Source/Core/Memory/CacheAligned.h"
#include "Source/Core/Memory/Pool.h"

#include <cstring>

namespace Correlators {

std::atomic<std::uint64_t> g_CorrelatorId{0};

namespace {
constexpr std::uint32_t kInstanceTag = PoolTag("QVci");
}

// Layout of the one allocation, which starts on a cache line: the record (its first line is all a
// search passing the instance in its bucket reads) and the key copy, then, from the next line on, the
// accumulators and capture slots (written by the instance's own events), padded to a whole line. A
// search on one thread then never reads a line that an event on another thread keeps writing, neither
// this instance's nor a neighbouring allocation's.
NTSTATUS CreateCorrelatorInstance(const _QV_CORRELATOR_TUPLE* key, std::uint16_t accumulators,
                                  std::uint16_t captureSlots, _QV_CORRELATOR_INSTANCE** instance) {
  *instance = nullptr;
  constexpr std::uint64_t kLine = QV_CACHE_LINE_SIZE;
  const std::uint64_t head = (sizeof(_QV_CORRELATOR_INSTANCE) + key->Length + (kLine - 1)) & ~(kLine - 1);
  const std::uint64_t size = head + 8ull * accumulators + sizeof(_QV_CORRELATOR_TUPLE*) * std::uint64_t{captureSlots};
  if (size > 0xFFFFFFFFu - kLine) return STATUS_INTEGER_OVERFLOW;
  auto* block = static_cast<std::uint8_t*>(QvAllocateCacheAlignedBuffer(NonPagedPool, size));
  if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(block, 0, size);
  auto* made = reinterpret_cast<_QV_CORRELATOR_INSTANCE*>(block);
  InitializeListHead(&made->Link);
  InitializeListHead(&made->WildcardReferences);
  InitializeListHead(&made->Timers);
  made->InstanceId = g_CorrelatorId.fetch_add(1, std::memory_order_relaxed) + 1;
  made->Key = reinterpret_cast<_QV_CORRELATOR_TUPLE*>(block + sizeof(_QV_CORRELATOR_INSTANCE));
  std::memcpy(made->Key, key, key->Length);
  made->Hash = ComputeHashValueByIndex(made->Key);
  made->SortKey = QvTupleSortKey(made->Key);
  made->AccumulatorCount = accumulators;
  made->Accumulators = reinterpret_cast<std::uint64_t*>(block + head);
  made->CaptureSlotCount = captureSlots;
  made->CaptureSlots = reinterpret_cast<_QV_CORRELATOR_TUPLE**>(made->Accumulators + accumulators);
  *instance = made;
  return STATUS_SUCCESS;
}

void FreeCorrelatorInstance(_QV_CORRELATOR_INSTANCE* instance) {
  if (instance == nullptr) return;
  for (std::uint16_t i = 0; i < instance->CaptureSlotCount; ++i) QvTupleFree(nullptr, instance->CaptureSlots[i]);
  FreePool(instance, kInstanceTag);
}

}  // namespace Correlators
