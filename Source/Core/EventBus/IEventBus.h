#pragma once
// The event bus as components see it: throwing events and reading the field metadata of the event
// ontology. Every throw operation takes over the caller's reference on the event, in every case.

#include <cstdint>

#include "NtCompat/Status.h"
#include "Source/Core/Component/Interfaces.h"
#include "Source/Core/Sync/Event.h"

struct IEvent;
struct IEventBus;
struct _PERF_QUEUE_VALUES;

using _QV_EVENT_TYPE = std::uint32_t;

// Handed with every event to filters and receivers: the bus and a scratch area owned by the bus for the
// time of one delivery (its contents are not defined; receivers use the bus).
struct _EVENTBUS_CONTEXT {
  IEventBus* Bus;
  void* Scratch;
};

// One entry of an event type's field list, as the event-info manifest stores it (unaligned in the
// configuration blob, hence packed).
struct __attribute__((packed)) _EVENT_FIELD_DATA {
  std::uint16_t FieldId;
  std::uint16_t Ordinal;  // 1-based position of the field in the event; not read by the core
  std::uint16_t Flags;    // bit 0: the field is optional
};
inline constexpr std::uint16_t kEventFieldOptional = 0x0001;

// The manifest's record of one field id: its type word, then two words the core only carries.
struct __attribute__((packed)) _FIELD_DATA {
  std::uint16_t FieldType;
  std::uint16_t Word1;
  std::uint16_t Word2;
};

// Field type reported for a field id the manifest does not know.
inline constexpr std::uint16_t kUnknownFieldType = 0x8035;

struct IEventBus : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kEventBus;

  // Dispatches the event. From a receiver running on the throwing thread the event runs after that
  // receiver returns; otherwise it runs before the call returns.
  virtual void QVThrow(IEvent* event) = 0;
  // Dispatches the event to completion before returning.
  virtual void QVThrowImmediate(IEvent* event) = 0;
  // Hands the event to asynchronous queue 0 or 1, whose single thread throws it. 0xE000000F for event
  // type 0, STATUS_INVALID_PARAMETER for another queue index, STATUS_INSUFFICIENT_RESOURCES, or the
  // event's Marshal failure.
  virtual NTSTATUS QVAsyncEventThrow(IEvent* event, std::uint16_t queue) = 0;
  // True while the calling thread is dispatching an event on this bus.
  virtual bool InQVThrowContext() = 0;

  // STATUS_QV_EVENT_NEEDED when the type has a dispatch program of at least one step, else
  // STATUS_QV_EVENT_NOT_NEEDED.
  virtual NTSTATUS IsEventNeeded(_QV_EVENT_TYPE type) = 0;
  // The type's field list from the manifest; STATUS_NOT_FOUND when the manifest lacks the type.
  virtual NTSTATUS GetEventFieldData(_QV_EVENT_TYPE type, std::uint16_t* count, const _EVENT_FIELD_DATA** fields) = 0;
  // The manifest's record of the field; null for id 0 and ids the manifest does not have.
  virtual const _FIELD_DATA* GetFieldData(std::uint16_t fieldId) = 0;
  // The type's two transmission bytes; STATUS_NOT_FOUND when the manifest lacks the type.
  virtual NTSTATUS GetEventTransmissionData(_QV_EVENT_TYPE type, std::uint8_t* first, std::uint8_t* second) = 0;
  // The value size of a field type word (0: the type cannot be stored).
  virtual std::uint32_t GetBaseFieldTypeSize(std::uint16_t fieldType) = 0;
  // The value size of the field's type, 0 when the manifest lacks the field; always STATUS_SUCCESS.
  virtual NTSTATUS GetFieldSizeByFieldId(std::uint16_t fieldId, std::uint32_t* size) = 0;
  // The field's type word; kUnknownFieldType and 0xE0000010 for a field the manifest lacks.
  virtual NTSTATUS GetFieldTypeByFieldId(std::uint16_t fieldId, std::uint16_t* type) = 0;
  // True when the event's type lists the field as optional.
  virtual bool IsOptionalField(IEvent* event, std::uint16_t fieldId) = 0;
  // Not implemented: STATUS_NOT_IMPLEMENTED, nothing recorded.
  virtual NTSTATUS AddPerfData(_PERF_QUEUE_VALUES* values) = 0;
  // Not implemented: STATUS_NOT_IMPLEMENTED.
  virtual NTSTATUS HasPhasePassed(std::uint64_t phase, std::uint8_t* passed) = 0;
  // The bus's stop event (the bus keeps ownership); set once the bus is about to be finalized.
  virtual NTSTATUS GetStopEvent(QV_EVENT** event) = 0;
  virtual bool IsBusStopping() = 0;
};
