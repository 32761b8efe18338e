#include "Source/Engine/Correlators/Instance.h"

#include "Source/Core/Memory/Pool.h"

#include <cstring>

namespace Correlators {

std::atomic<std::uint64_t> g_CorrelatorId{0};

namespace {
constexpr std::uint32_t kInstanceTag = PoolTag("QVci");
}

NTSTATUS CreateCorrelatorInstance(const _QV_CORRELATOR_TUPLE* key, std::uint16_t accumulators,
                                  std::uint16_t captureSlots, _QV_CORRELATOR_INSTANCE** instance) {
  *instance = nullptr;
  const std::uint64_t size = sizeof(_QV_CORRELATOR_INSTANCE) + 8ull * accumulators +
                             sizeof(_QV_CORRELATOR_TUPLE*) * std::uint64_t{captureSlots} + key->Length;
  if (size > 0xFFFFFFFFu) return STATUS_INTEGER_OVERFLOW;
  auto* block = static_cast<std::uint8_t*>(AllocatePool(NonPagedPool, size, kInstanceTag));
  if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(block, 0, size);
  auto* made = reinterpret_cast<_QV_CORRELATOR_INSTANCE*>(block);
  InitializeListHead(&made->Link);
  InitializeListHead(&made->WildcardReferences);
  InitializeListHead(&made->Timers);
  made->InstanceId = g_CorrelatorId.fetch_add(1, std::memory_order_relaxed) + 1;
  made->AccumulatorCount = accumulators;
  made->Accumulators = reinterpret_cast<std::uint64_t*>(block + sizeof(_QV_CORRELATOR_INSTANCE));
  made->CaptureSlotCount = captureSlots;
  made->CaptureSlots = reinterpret_cast<_QV_CORRELATOR_TUPLE**>(made->Accumulators + accumulators);
  made->Key = reinterpret_cast<_QV_CORRELATOR_TUPLE*>(made->CaptureSlots + captureSlots);
  std::memcpy(made->Key, key, key->Length);
  *instance = made;
  return STATUS_SUCCESS;
}

void FreeCorrelatorInstance(_QV_CORRELATOR_INSTANCE* instance) {
  if (instance == nullptr) return;
  for (std::uint16_t i = 0; i < instance->CaptureSlotCount; ++i) QvTupleFree(nullptr, instance->CaptureSlots[i]);
  FreePool(instance, kInstanceTag);
}

}  // namespace Correlators
