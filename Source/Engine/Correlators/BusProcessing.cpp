#include "Source/Engine/Correlators/BusProcessing.h"

#include "NtCompat/SizedBuffer.h"
#include "NtCompat/UnicodeString.h"
#include "Source/Core/Memory/Pool.h"
#include "Source/Engine/Correlators/ConfigLayout.h"
#include "Source/Engine/Correlators/CorrelatorStatus.h"

#include <vector>

namespace Correlators {

const std::uint64_t g_MissingFieldSentry = reinterpret_cast<std::uintptr_t>(&g_MissingFieldSentry);

namespace BusProcessing {

namespace {

constexpr std::uint16_t kFlagSizedBuffer = 0x4000;
constexpr std::uint16_t kFlagString = 0x2000;
constexpr std::uint16_t kFlagTagCollection = 0x0800;
constexpr std::uint16_t kFlagReference = 0x0400;

NTSTATUS FieldValue(IEventBus* bus, IEvent* event, std::uint16_t fieldId, _QV_DIMENSION_DATA* value) {
  std::uint16_t type = 0;
  const NTSTATUS status = bus->GetFieldTypeByFieldId(fieldId, &type);
  if (!NT_SUCCESS(status)) return status;
  const std::uint32_t baseSize = bus->GetBaseFieldTypeSize(type);
  if (baseSize == 0) return kStatusFieldTypeHasNoSize;
  const void* field = event->GetFieldPointer(fieldId);
  if (field == nullptr) {
    if (!bus->IsOptionalField(event, fieldId)) return kStatusMandatoryFieldMissing;
    *value = {sizeof g_MissingFieldSentry, &g_MissingFieldSentry};
  } else if ((type & kFlagSizedBuffer) != 0) {
    const auto* buffer = static_cast<const _SIZED_BUFFER*>(field);
    *value = {buffer->Length, buffer->Buffer};
  } else if ((type & kFlagString) != 0) {
    const auto* string = static_cast<const UNICODE_STRING*>(field);
    *value = {string->Length, string->Buffer};
  } else if ((type & (kFlagTagCollection | kFlagReference)) != 0) {
    *value = {8, field};
  } else {
    *value = {baseSize, field};
  }
  return STATUS_SUCCESS;
}

// The values of the listed fields, in a small array of the caller's frame for the usual lookups.
class FieldValues {
 public:
  NTSTATUS Read(IEventBus* bus, IEvent* event, std::uint16_t fieldCount, const std::uint8_t* fieldIds) {
    if (fieldCount > kInline) {
      try {
        spill_.resize(fieldCount);
      } catch (const std::bad_alloc&) {
        return STATUS_INSUFFICIENT_RESOURCES;
      }
      values_ = spill_.data();
    }
    for (std::uint16_t i = 0; i < fieldCount; ++i) {
      const NTSTATUS status = FieldValue(bus, event, Layout::LoadU16(fieldIds + 2 * std::size_t{i}), &values_[i]);
      if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
  }
  const _QV_DIMENSION_DATA* Get() const { return values_; }

 private:
  static constexpr std::uint16_t kInline = 16;
  _QV_DIMENSION_DATA inline_[kInline];
  _QV_DIMENSION_DATA* values_ = inline_;
  std::vector<_QV_DIMENSION_DATA> spill_;
};

}  // namespace

NTSTATUS CreateAndInitializeTupleByEvent(Utils::LocalHeap* heap, IEventBus* bus, IEvent* event,
                                         std::uint16_t tableIndex, std::uint16_t fieldCount,
                                         const std::uint8_t* fieldIds, _QV_CORRELATOR_TUPLE** tuple) {
  *tuple = nullptr;
  FieldValues values;
  const NTSTATUS status = values.Read(bus, event, fieldCount, fieldIds);
  if (!NT_SUCCESS(status)) return status;
  return QvTupleCreate(heap, tableIndex, values.Get(), fieldCount, tuple);
}

NTSTATUS CreateTupleByEventInBuffer(void* buffer, std::uint32_t bufferLength, Utils::LocalHeap* heap, IEventBus* bus,
                                    IEvent* event, std::uint16_t tableIndex, std::uint16_t fieldCount,
                                    const std::uint8_t* fieldIds, _QV_CORRELATOR_TUPLE** tuple, std::uint32_t* hash) {
  *tuple = nullptr;
  // Each value goes into the buffer as it is read. A key that outgrows the buffer, or holds a value no
  // tuple can, is read again below and built (or refused) as the heap builder does it.
  if (kTupleHeaderSize + std::uint64_t{kTupleDescriptorSize} * fieldCount <= bufferLength) {
    TupleWriter writer(buffer, bufferLength, tableIndex, fieldCount);
    bool written = true;
    for (std::uint16_t i = 0; i < fieldCount && written; ++i) {
      _QV_DIMENSION_DATA value;
      // The failure the full read would give first: fields are read in the same order.
      const NTSTATUS status = FieldValue(bus, event, Layout::LoadU16(fieldIds + 2 * std::size_t{i}), &value);
      if (!NT_SUCCESS(status)) return status;
      written = NT_SUCCESS(writer.Add(value));
    }
    if (written) {
      *tuple = writer.Finish();
      if (hash != nullptr) *hash = writer.Hash();
      return STATUS_SUCCESS;
    }
  }
  FieldValues values;
  NTSTATUS status = values.Read(bus, event, fieldCount, fieldIds);
  if (!NT_SUCCESS(status)) return status;
  std::uint32_t length = 0;
  status = QvTupleGetLength(values.Get(), fieldCount, &length);
  if (!NT_SUCCESS(status)) return status;
  if (length > bufferLength) {
    status = QvTupleCreate(heap, tableIndex, values.Get(), fieldCount, tuple);
  } else {
    QvTuplePopulateMeasured(buffer, length, tableIndex, values.Get(), fieldCount);
    *tuple = static_cast<_QV_CORRELATOR_TUPLE*>(buffer);
  }
  if (NT_SUCCESS(status) && hash != nullptr) *hash = ComputeHashValueByIndexOfValues(values.Get(), fieldCount);
  return status;
}

void FreeTupleByEvent(const void* buffer, Utils::LocalHeap* heap, _QV_CORRELATOR_TUPLE* tuple) {
  if (tuple != buffer) QvTupleFree(heap, tuple);
}

}  // namespace BusProcessing
}  // namespace Correlators
