#include "Source/Core/Events/PopulateEvent.h"

#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "NtCompat/SizedBuffer.h"
#include "NtCompat/UnicodeString.h"
#include "Source/Core/Events/EventTime.h"
#include "Source/Core/Events/FieldPairs.h"
#include "Source/Core/Events/FieldTypes.h"
#include "Source/Core/Events/IUidState.h"
#include "Source/Core/Events/PopulateEventTyped.h"
#include "Source/Core/Memory/Pool.h"

namespace Events {

namespace {

constexpr std::uint32_t kSlotTag = PoolTag("QVps");

// Fields every hook event starts with: its time stamp, the id of its subject and a reserved 0.
constexpr std::uint16_t kHookTimeStampField = 1;
constexpr std::uint16_t kHookUidField = 2;
constexpr std::uint16_t kHookReservedField = 3;

// The subject's id for a hook event from the situational model: 0 when there is none or the look-up
// fails.
std::uint64_t LookUpHookUid(SituationalModel::IUidState* uids, _QV_EVENT_TYPE type, void* context1) {
  if (uids == nullptr) return 0;
  std::uint64_t uid = 0;
  const NTSTATUS status =
      uids->GetUidForId(SituationalModel::kHookIdKind, type,
                        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(context1)), &uid);
  return NT_SUCCESS(status) ? uid : 0;
}

}  // namespace

NTSTATUS PopulateEvent::Create(void* context, IComponent** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  auto* created = new (std::nothrow) PopulateEvent(context);
  *out = created == nullptr ? nullptr : static_cast<IPopulateEvent*>(created);
  return created == nullptr ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

NTSTATUS PopulateEvent::CreatePopulator(void* context, IPopulateEvent** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  auto* created = new (std::nothrow) PopulateEvent(context);
  *out = created;
  return created == nullptr ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

PopulateEvent* PopulateEvent::New(void* context) { return new (std::nothrow) PopulateEvent(context); }

PopulateEvent::~PopulateEvent() { FreeSlots(); }

void PopulateEvent::FreeSlots() {
  if (slots_ == nullptr) return;
  const std::uint16_t used = used_.load(std::memory_order_acquire);
  for (std::uint16_t i = 0; i < used && ownedValues_ != 0; ++i) {
    Slot& slot = slots_[i];
    void* copy = nullptr;
    switch (ClassifyFieldType(slot.type)) {
      case FieldKind::String:
        copy = slot.value.string.Buffer;
        break;
      case FieldKind::SizedBuffer:
        copy = slot.value.buffer.Buffer;
        break;
      case FieldKind::Reference:
        if (slot.value.reference != nullptr) {
          slot.value.reference->Release();
          --ownedValues_;
        }
        break;
      default:
        break;
    }
    // A copy in the room goes with the block.
    const auto at = reinterpret_cast<std::uintptr_t>(copy);
    if (copy != nullptr &&
        (at < reinterpret_cast<std::uintptr_t>(roomBegin_) || at >= reinterpret_cast<std::uintptr_t>(roomEnd_))) {
      FreePool(copy, PopulateDetail::kCopyTag);
      --ownedValues_;
    }
  }
  FreePool(slots_, kSlotTag);
  slots_ = nullptr;
  ownedValues_ = 0;
}

NTSTATUS PopulateEvent::QueryInterface(std::uint32_t iid, void** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  void* found = nullptr;
  switch (iid) {
    case IComponent::kInterfaceId:
      found = static_cast<IComponent*>(static_cast<IPopulateEvent*>(this));
      break;
    case IPopulateEvent::kInterfaceId:
      found = static_cast<IPopulateEvent*>(this);
      break;
    case IEnhanceEvent::kInterfaceId:
      found = static_cast<IEnhanceEvent*>(this);
      break;
    default:
      break;
  }
  *out = found;
  if (found == nullptr) return STATUS_NOINTERFACE;
  AddRefImpl();
  return STATUS_SUCCESS;
}

NTSTATUS PopulateEvent::SetEventType(_QV_EVENT_TYPE type, IEventBus* bus) { return SetType(type, bus, 0); }

NTSTATUS PopulateEvent::SetEventTypeWithRoom(_QV_EVENT_TYPE type, IEventBus* bus, std::size_t room) {
  return SetType(type, bus, room);
}

NTSTATUS PopulateEvent::SetType(_QV_EVENT_TYPE type, IEventBus* bus, std::size_t room) {
  if (bus == nullptr) return STATUS_INVALID_PARAMETER;
  // Readers may hold slots of a completed event: its type and slots stay as they are.
  if (completed_.load(std::memory_order_relaxed)) return STATUS_UNSUCCESSFUL;
  std::uint16_t count = 0;
  const _EVENT_FIELD_DATA* fields = nullptr;
  const NTSTATUS status = bus->GetEventFieldData(type, &count, &fields);
  if (!NT_SUCCESS(status)) return status;
  // The slots, the presence bitmap, then the room (aligned).
  const std::size_t slotBytes = std::size_t{count} * sizeof(Slot);
  const std::size_t bitmapBytes = (std::size_t{count} + 63) / 64 * sizeof(std::uint64_t);
  constexpr std::size_t kAlignment = PopulateDetail::kRoomAlignment;
  const std::size_t roomOffset = (slotBytes + bitmapBytes + kAlignment - 1) / kAlignment * kAlignment;
  auto* slots = static_cast<Slot*>(AllocatePool(PagedPool, roomOffset + room, kSlotTag));
  if (slots == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(static_cast<void*>(slots), 0, slotBytes + bitmapBytes);
  FreeSlots();
  slots_ = slots;
  present_ = reinterpret_cast<std::uint64_t*>(reinterpret_cast<std::uint8_t*>(slots) + slotBytes);
  roomBegin_ = roomNext_ = reinterpret_cast<std::uint8_t*>(slots) + roomOffset;
  roomEnd_ = roomBegin_ + room;
  cursor_ = 0;
  presentCount_ = 0;
  used_.store(0, std::memory_order_relaxed);
  fields_ = count == 0 ? nullptr : fields;
  fieldCount_ = count;
  bus_ = bus;
  type_ = type;
  typeSet_ = true;
  return STATUS_SUCCESS;
}

NTSTATUS PopulateEvent::SetHookEventType(_QV_EVENT_TYPE type, IEventBus* bus, SituationalModel::IUidState* uids) {
  return SetHookEventTypeWithContext(type, bus, uids, reinterpret_cast<void*>(static_cast<std::uintptr_t>(getpid())),
                                     reinterpret_cast<void*>(static_cast<std::uintptr_t>(gettid())));
}

NTSTATUS PopulateEvent::SetHookEventTypeWithContext(_QV_EVENT_TYPE type, IEventBus* bus,
                                                    SituationalModel::IUidState* uids, void* context1,
                                                    void* /*context2*/) {
  const NTSTATUS status = SetEventType(type, bus);
  if (!NT_SUCCESS(status)) return status;
  const std::uint64_t timeStamp = CurrentFileTime();
  const std::uint64_t uid = LookUpHookUid(uids, type, context1);
  const std::uint64_t reserved = 0;
  return SetFields(kHookTimeStampField, &timeStamp, kHookUidField, &uid, kHookReservedField, &reserved, 0);
}

NTSTATUS PopulateEvent::SetFields(std::uint16_t fieldId, const void* value, ...) {
  va_list pairs;
  va_start(pairs, value);
  const NTSTATUS status = ForEachFieldPair(
      fieldId, value, pairs, [this](std::uint16_t id, const void* next) { return SetFieldData(id, next); });
  va_end(pairs);
  return status;
}

NTSTATUS PopulateEvent::SetFieldsList(va_list pairs) {
  return ForEachFieldPair(pairs, [this](std::uint16_t id, const void* value) { return SetFieldData(id, value); });
}

NTSTATUS PopulateEvent::FastPopulate(_QV_EVENT_TYPE type, IEventBus* bus, IEvent** event, ...) {
  va_list pairs;
  va_start(pairs, event);
  const NTSTATUS status = FastPopulateList(type, bus, event, pairs);
  va_end(pairs);
  return status;
}

NTSTATUS PopulateEvent::FastPopulateList(_QV_EVENT_TYPE type, IEventBus* bus, IEvent** event, va_list pairs) {
  if (event == nullptr) return STATUS_INVALID_PARAMETER;
  *event = nullptr;
  NTSTATUS status = SetEventType(type, bus);
  if (!NT_SUCCESS(status)) return status;
  status = SetFieldsList(pairs);
  if (!NT_SUCCESS(status)) return status;
  return EventCompleted(event);
}

NTSTATUS PopulateEvent::FastPopulateHookEvent(_QV_EVENT_TYPE type, IEventBus* bus, SituationalModel::IUidState* uids,
                                              IEvent** event, ...) {
  va_list pairs;
  va_start(pairs, event);
  const NTSTATUS status = FastPopulateHookEventWithContextList(
      type, bus, uids, reinterpret_cast<void*>(static_cast<std::uintptr_t>(getpid())),
      reinterpret_cast<void*>(static_cast<std::uintptr_t>(gettid())), event, pairs);
  va_end(pairs);
  return status;
}

NTSTATUS PopulateEvent::FastPopulateHookEventWithContext(_QV_EVENT_TYPE type, IEventBus* bus,
                                                         SituationalModel::IUidState* uids, void* context1,
                                                         void* context2, IEvent** event, ...) {
  va_list pairs;
  va_start(pairs, event);
  const NTSTATUS status = FastPopulateHookEventWithContextList(type, bus, uids, context1, context2, event, pairs);
  va_end(pairs);
  return status;
}

NTSTATUS PopulateEvent::FastPopulateHookEventWithContextList(_QV_EVENT_TYPE type, IEventBus* bus,
                                                             SituationalModel::IUidState* uids, void* context1,
                                                             void* context2, IEvent** event, va_list pairs) {
  if (event == nullptr) return STATUS_INVALID_PARAMETER;
  *event = nullptr;
  NTSTATUS status = SetHookEventTypeWithContext(type, bus, uids, context1, context2);
  if (!NT_SUCCESS(status)) return status;
  status = SetFieldsList(pairs);
  if (!NT_SUCCESS(status)) return status;
  return EventCompleted(event);
}

NTSTATUS PopulateEvent::SetFieldData(std::uint16_t fieldId, const void* value) {
  return SetFieldFrom(bus_, fields_, fieldCount_, fieldId, value);
}

NTSTATUS PopulateEvent::SetFieldDataRaw(std::uint16_t fieldId, const void* data, std::uint32_t size) {
  return SetFieldRawFrom(bus_, fields_, fieldCount_, fieldId, data, size);
}

NTSTATUS PopulateEvent::SetFieldFrom(IEventBus* bus, const _EVENT_FIELD_DATA* fields, std::uint16_t fieldCount,
                                     std::uint16_t fieldId, const void* value) {
  // Before completion only the building thread touches the event; afterwards appends take the lock.
  std::unique_lock guard(appendLock_, std::defer_lock);
  if (completed_.load(std::memory_order_acquire)) guard.lock();
  return StoreField(bus, fields, fieldCount, fieldId, value);
}

NTSTATUS PopulateEvent::SetFieldRawFrom(IEventBus* bus, const _EVENT_FIELD_DATA* fields, std::uint16_t fieldCount,
                                        std::uint16_t fieldId, const void* data, std::uint32_t size) {
  if (!typeSet_) return STATUS_UNSUCCESSFUL;
  const _FIELD_DATA* record = bus->GetFieldData(fieldId);
  if (record == nullptr) return STATUS_UNSUCCESSFUL;
  switch (ClassifyFieldType(record->FieldType)) {
    case FieldKind::String: {
      if (size > 0xFFFF) return STATUS_UNSUCCESSFUL;
      UNICODE_STRING string{static_cast<std::uint16_t>(size), static_cast<std::uint16_t>(size),
                            size == 0 ? nullptr : static_cast<char16_t*>(const_cast<void*>(data))};
      return SetFieldFrom(bus, fields, fieldCount, fieldId, &string);
    }
    case FieldKind::SizedBuffer: {
      _SIZED_BUFFER buffer{size, size == 0 ? nullptr : static_cast<std::uint8_t*>(const_cast<void*>(data))};
      return SetFieldFrom(bus, fields, fieldCount, fieldId, &buffer);
    }
    default:
      // Other values are passed as they are stored, so the size must be the stored size.
      if (size != bus->GetBaseFieldTypeSize(record->FieldType)) return STATUS_INVALID_PARAMETER;
      return SetFieldFrom(bus, fields, fieldCount, fieldId, data);
  }
}

NTSTATUS PopulateEvent::StoreField(IEventBus* bus, const _EVENT_FIELD_DATA* fields, std::uint16_t fieldCount,
                                   std::uint16_t fieldId, const void* value) {
  if (!typeSet_) return STATUS_UNSUCCESSFUL;
  const int index = ListedIndex(fields, fieldCount, fieldId);
  if (index == PopulateDetail::kNotListed) return STATUS_NOT_FOUND;
  if (used_.load(std::memory_order_relaxed) >= fieldCount_) return STATUS_UNSUCCESSFUL;
  const _FIELD_DATA* record = bus->GetFieldData(fieldId);
  if (record == nullptr) return STATUS_UNSUCCESSFUL;
  const std::uint16_t type = record->FieldType;
  return StoreTyped(fields, index, fieldId, type, bus->GetBaseFieldTypeSize(type), value);
}

NTSTATUS PopulateEvent::EventCompleted(IEvent** event) {
  if (event == nullptr) return STATUS_INVALID_PARAMETER;
  *event = nullptr;
  std::unique_lock guard(appendLock_, std::defer_lock);
  if (completed_.load(std::memory_order_acquire)) guard.lock();
  if (!typeSet_) return STATUS_UNSUCCESSFUL;
  // With every listed field present no required one can be missing.
  for (std::uint16_t i = 0; i < fieldCount_ && presentCount_ != fieldCount_; ++i) {
    if ((fields_[i].Flags & kEventFieldOptional) == 0 && !PopulateDetail::TestBit(present_, i)) return STATUS_NOT_FOUND;
  }
  AddRefImpl();
  *event = static_cast<IEvent*>(this);
  completed_.store(true, std::memory_order_release);
  return STATUS_SUCCESS;
}

void* PopulateEvent::GetFieldPointer(std::uint16_t fieldId) { return FieldValue(fieldId); }

NTSTATUS PopulateEvent::Enhance(IEventBus* bus, std::uint16_t fieldId, const void* value, const void* rawData,
                                const std::uint32_t* rawSize) {
  if (bus == nullptr) return STATUS_INVALID_PARAMETER;
  if (!typeSet_) return STATUS_UNSUCCESSFUL;
  std::uint16_t count = 0;
  const _EVENT_FIELD_DATA* fields = nullptr;
  const NTSTATUS status = bus->GetEventFieldData(type_, &count, &fields);
  if (!NT_SUCCESS(status)) return status;
  if (rawSize != nullptr) return SetFieldRawFrom(bus, fields, count, fieldId, rawData, *rawSize);
  return SetFieldFrom(bus, fields, count, fieldId, value);
}

NTSTATUS PopulateEvent::EnhanceFieldData(IEventBus* bus, std::uint16_t fieldId, const void* value) {
  return Enhance(bus, fieldId, value, nullptr, nullptr);
}

NTSTATUS PopulateEvent::EnhanceFieldDataRaw(IEventBus* bus, std::uint16_t fieldId, const void* data,
                                            std::uint32_t size) {
  return Enhance(bus, fieldId, nullptr, data, &size);
}

NTSTATUS PopulateEvent::EnhanceFields(IEventBus* bus, std::uint16_t fieldId, const void* value, ...) {
  va_list pairs;
  va_start(pairs, value);
  const NTSTATUS status = ForEachFieldPair(
      fieldId, value, pairs, [&](std::uint16_t id, const void* next) { return EnhanceFieldData(bus, id, next); });
  va_end(pairs);
  return status;
}

}  // namespace Events
