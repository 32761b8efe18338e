#pragma once
// The interfaces of core events: reading an event (IEvent), adding fields to a thrown event
// (IEnhanceEvent) and building a new event field by field (IPopulateEvent). The field metadata comes from
// the bus (IEventBus.h).
//
// Value pointers handed to SetFieldData / EnhanceFieldData point to the value in its in-memory form: a
// UNICODE_STRING for string fields, a _SIZED_BUFFER for sized buffers, the address of the interface
// pointer for references, the scalar itself otherwise. Variadic operations take (field id, value pointer)
// pairs ended by a field id of 0; ids are read as int (the promoted type of std::uint16_t).

#include <cstdarg>
#include <cstdint>

#include "NtCompat/SizedBuffer.h"
#include "NtCompat/Status.h"
#include "NtCompat/UnicodeString.h"
#include "Source/Core/Component/InterfaceIds.h"
#include "Source/Core/Component/Interfaces.h"
#include "Source/Core/EventBus/IEventBus.h"

using _QV_EVENT_TYPE = std::uint32_t;

namespace SituationalModel {
struct IUidState;
}

struct IEvent : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kEvent;
  virtual _QV_EVENT_TYPE GetEventType() = 0;
  // The stored value in its in-memory form, or null when the event does not hold the field.
  virtual void* GetFieldPointer(std::uint16_t fieldId) = 0;
  // Copies every borrowed value into memory the event owns, so it can outlive its thrower.
  virtual NTSTATUS Marshal() = 0;
  // True for events built by the populator.
  virtual bool IsSyntheticEvent() = 0;
};

struct IEnhanceEvent : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kEnhanceEvent;
  virtual NTSTATUS EnhanceFieldData(IEventBus* bus, std::uint16_t fieldId, const void* value) = 0;
  // For string and sized-buffer fields: the descriptor is built from (data, size).
  virtual NTSTATUS EnhanceFieldDataRaw(IEventBus* bus, std::uint16_t fieldId, const void* data, std::uint32_t size) = 0;
  virtual NTSTATUS EnhanceFields(IEventBus* bus, std::uint16_t fieldId, const void* value, ...) = 0;
};

struct IPopulateEvent : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kPopulateEvent;
  virtual NTSTATUS SetEventType(_QV_EVENT_TYPE type, IEventBus* bus) = 0;
  virtual NTSTATUS SetHookEventType(_QV_EVENT_TYPE type, IEventBus* bus, SituationalModel::IUidState* uids) = 0;
  virtual NTSTATUS SetHookEventTypeWithContext(_QV_EVENT_TYPE type, IEventBus* bus, SituationalModel::IUidState* uids,
                                               void* context1, void* context2) = 0;
  virtual NTSTATUS SetFields(std::uint16_t fieldId, const void* value, ...) = 0;
  virtual NTSTATUS SetFieldsList(va_list pairs) = 0;
  virtual NTSTATUS FastPopulate(_QV_EVENT_TYPE type, IEventBus* bus, IEvent** event, ...) = 0;
  virtual NTSTATUS FastPopulateList(_QV_EVENT_TYPE type, IEventBus* bus, IEvent** event, va_list pairs) = 0;
  virtual NTSTATUS FastPopulateHookEvent(_QV_EVENT_TYPE type, IEventBus* bus, SituationalModel::IUidState* uids,
                                         IEvent** event, ...) = 0;
  virtual NTSTATUS FastPopulateHookEventWithContext(_QV_EVENT_TYPE type, IEventBus* bus,
                                                    SituationalModel::IUidState* uids, void* context1, void* context2,
                                                    IEvent** event, ...) = 0;
  virtual NTSTATUS SetFieldData(std::uint16_t fieldId, const void* value) = 0;
  virtual NTSTATUS SetFieldDataRaw(std::uint16_t fieldId, const void* data, std::uint32_t size) = 0;
  // Same as IEvent::GetFieldPointer.
  virtual void* GetFieldData(std::uint16_t fieldId) = 0;
  // Same as IEvent::GetEventType.
  virtual _QV_EVENT_TYPE GetPopulatedEventType() = 0;
  // Checks the required fields and hands out the IEvent interface with one added reference.
  virtual NTSTATUS EventCompleted(IEvent** event) = 0;
};

// The event's own type, readable as a field on every core event.
inline constexpr std::uint16_t kEventTypeFieldId = 1386;
