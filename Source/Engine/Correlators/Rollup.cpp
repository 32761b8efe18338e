#include "Source/Engine/Correlators/Rollup.h"

#include "Source/Core/Events/PopulateEvent.h"
#include "Source/Core/Tags/ITagCollection.h"
#include "Source/Core/Tags/TagSet.h"
#include "Source/Engine/Correlators/BusProcessing.h"
#include "Source/Engine/Correlators/ConfigLayout.h"
#include "Source/Engine/Correlators/CorrelatorStatus.h"

#include <cstring>

namespace Correlators {

using namespace Layout;

namespace {

constexpr std::uint16_t kFlagTagCollection = 0x0800;
constexpr std::uint32_t kRollupTag = PoolTag("QVcr");

// A set-field result that ends the rollup: anything negative except "the event type has no such field".
bool Fatal(NTSTATUS status) { return !NT_SUCCESS(status) && status != STATUS_QV_FIELD_ALREADY_PRESENT; }

}  // namespace

NTSTATUS Rollup::ProcessRollup(const std::uint8_t* rollup, _QV_CORRELATOR_INSTANCE* instance) {
  IPopulateEvent* populator = nullptr;
  NTSTATUS status = Events::PopulateEvent::CreatePopulator(context_.Bus->GetConfigurationContext(), &populator);
  if (!NT_SUCCESS(status)) return status;
  status = populator->SetEventType(LoadU32(rollup + kRollupEventType), context_.Bus);
  if (NT_SUCCESS(status)) status = Dimensions(populator, rollup, instance);
  if (NT_SUCCESS(status)) status = Fields(populator, rollup);
  if (NT_SUCCESS(status)) status = Accumulators(populator, rollup, instance);
  if (NT_SUCCESS(status)) status = Parameters(populator, rollup);
  if (NT_SUCCESS(status)) {
    IEvent* event = nullptr;
    status = populator->EventCompleted(&event);
    if (NT_SUCCESS(status)) {
      try {
        context_.Events->push_back(event);
      } catch (const std::bad_alloc&) {
        event->Release();
        status = STATUS_INSUFFICIENT_RESOURCES;
      }
    }
  }
  populator->Release();
  return status;
}

NTSTATUS Rollup::Dimensions(IPopulateEvent* populator, const std::uint8_t* rollup, _QV_CORRELATOR_INSTANCE* instance) {
  const std::uint16_t count = LoadU16(rollup + kRollupDimensionCount);
  const std::uint8_t* items = context_.Image->Resolve(rollup + kRollupDimensions, count, kDimensionItemSize);
  if (items == nullptr) return STATUS_INVALID_PARAMETER;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint8_t* item = items + std::size_t{i} * kDimensionItemSize;
    const std::uint16_t source = LoadU16(item + 2);
    const _QV_CORRELATOR_TUPLE* tuple = nullptr;
    if (source == 0) {
      tuple = instance->Key;
    } else if (source - 1u < instance->CaptureSlotCount) {
      tuple = instance->CaptureSlots[source - 1];
    }
    if (tuple == nullptr) continue;  // an empty (or absent) capture slot
    const std::uint16_t dimension = LoadU16(item + 4);
    std::uint32_t length = 0;
    NTSTATUS status = QvTupleGetDimensionLength(tuple, dimension, &length);
    if (!NT_SUCCESS(status)) return status;
    std::uint8_t local[8];
    std::uint8_t* buffer = local;
    if (length > sizeof local) {
      buffer = static_cast<std::uint8_t*>(Utils::QvHeapAllocate(context_.Heap, NonPagedPool, length, kRollupTag));
      if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = QvTupleGetDimensionData(tuple, dimension, buffer, length);
    if (NT_SUCCESS(status)) {
      std::uint64_t value = 0;
      if (length == 8) std::memcpy(&value, buffer, 8);
      if (length != 8 || value != g_MissingFieldSentry) status = populator->SetFieldDataRaw(LoadU16(item), buffer, length);
    }
    if (buffer != local) Utils::QvHeapFree(context_.Heap, buffer, kRollupTag);
    if (Fatal(status)) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS Rollup::Fields(IPopulateEvent* populator, const std::uint8_t* rollup) {
  const std::uint16_t count = LoadU16(rollup + kRollupFieldCount);
  if (count == 0) return STATUS_SUCCESS;
  // A timer expiration has no event to read fields from.
  if (context_.Event == nullptr) return STATUS_INVALID_PARAMETER;
  const std::uint8_t* items = context_.Image->Resolve(rollup + kRollupFields, count, kFieldItemSize);
  if (items == nullptr) return STATUS_INVALID_PARAMETER;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint8_t* item = items + std::size_t{i} * kFieldItemSize;
    const void* data = context_.Event->GetFieldPointer(LoadU16(item + 2));
    if (data == nullptr) continue;
    const NTSTATUS status = populator->SetFieldData(LoadU16(item), data);
    if (Fatal(status)) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS Rollup::Accumulators(IPopulateEvent* populator, const std::uint8_t* rollup, _QV_CORRELATOR_INSTANCE* instance) {
  const std::uint16_t count = LoadU16(rollup + kRollupAccumulatorCount);
  const std::uint8_t* items = context_.Image->Resolve(rollup + kRollupAccumulators, count, kAccumulatorItemSize);
  if (items == nullptr) return STATUS_INVALID_PARAMETER;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint8_t* item = items + std::size_t{i} * kAccumulatorItemSize;
    const std::uint16_t index = LoadU16(item + 2);
    if (index >= instance->AccumulatorCount) return STATUS_INVALID_PARAMETER;
    const NTSTATUS status = populator->SetFieldData(LoadU16(item), &instance->Accumulators[index]);
    if (Fatal(status)) return status;
  }
  const std::uint16_t stateField = LoadU16(rollup + kRollupStateField);
  if (stateField != kNone) {
    const std::uint64_t state = instance->State;
    const NTSTATUS status = populator->SetFieldData(stateField, &state);
    if (Fatal(status)) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS Rollup::Parameters(IPopulateEvent* populator, const std::uint8_t* rollup) {
  const std::uint16_t count = LoadU16(rollup + kRollupParameterCount);
  const std::uint8_t* items = context_.Image->Resolve(rollup + kRollupParameters, count, kParameterItemSize);
  if (items == nullptr) return STATUS_INVALID_PARAMETER;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint8_t* item = items + std::size_t{i} * kParameterItemSize;
    const std::uint16_t field = LoadU16(item);
    const std::uint16_t values = LoadU16(item + 2);
    const _FIELD_DATA* metadata = context_.Bus->GetFieldData(field);
    if (metadata == nullptr) return kStatusUnknownParameterField;
    const std::uint8_t* arrays = context_.Image->Resolve(item + 4, values == 0 ? 1 : values, kRawArraySize);
    if (arrays == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    if ((metadata->FieldType & kFlagTagCollection) != 0) {
      status = TagParameter(populator, field, values, arrays);
    } else {
      const std::uint16_t length = LoadU16(arrays);
      const std::uint8_t* bytes = context_.Image->Resolve(arrays + 2, length, 1);
      status = bytes == nullptr ? STATUS_INVALID_PARAMETER : populator->SetFieldDataRaw(field, bytes, length);
    }
    if (Fatal(status)) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS Rollup::TagParameter(IPopulateEvent* populator, std::uint16_t field, std::uint16_t count, const std::uint8_t* arrays) {
  Tags::ITagSet* set = nullptr;
  NTSTATUS status = Tags::CreateTagSet(context_.Bus->GetConfigurationContext(), &set);
  if (!NT_SUCCESS(status)) return status;
  for (std::uint16_t v = 0; v < count && NT_SUCCESS(status); ++v) {
    const std::uint8_t* array = arrays + std::size_t{v} * kRawArraySize;
    const std::uint16_t length = LoadU16(array);
    const std::uint8_t* bytes = context_.Image->Resolve(array + 2, length, 1);
    if (length > 8) {
      status = kStatusFieldUnusable;
    } else if (bytes == nullptr) {
      status = STATUS_INVALID_PARAMETER;
    } else {
      _QV_TAG tag{0};
      if (length != 0) std::memcpy(&tag.Value, bytes, length);
      const _QV_TAG* one = &tag;
      status = set->PopulateByArray(&one, 1);
    }
  }
  if (NT_SUCCESS(status)) {
    Tags::ITagCollection* collection = nullptr;
    status = set->ProduceTagCollection(0, &collection);
    if (NT_SUCCESS(status)) {
      status = populator->SetFieldDataRaw(field, &collection, 8);
      collection->Release();
    }
  }
  set->Release();
  return status;
}

}  // namespace Correlators
