#pragma once
// Events::PopulateEvent: builds a core event of one type field by field. The type's field list in the
// manifest sizes the event: one slot per listed field, filled in the order the fields are set.
// EventCompleted checks the required fields and hands out the event's IEvent interface; afterwards fields
// are added only through IEnhanceEvent. Until completion one thread builds the event; after it, appends
// are serialised by a lock and published with a release store of the slot count, which readers load with
// acquire, so a reader sees each slot whole or not at all. Slots never move.

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "Source/Core/Component/ComponentBase.h"
#include "Source/Core/Events/EventInterfaces.h"

namespace Events {

class PopulateEvent final : public ComponentBase, public IPopulateEvent, public IEvent, public IEnhanceEvent {
 public:
  // A new populator with one reference, as IComponent (the class table's factory).
  static NTSTATUS Create(void* context, IComponent** out);
  // The same, as IPopulateEvent.
  static NTSTATUS CreatePopulator(void* context, IPopulateEvent** out);
  // The same, as the class itself, for builders in the core that use the calls below.
  static PopulateEvent* New(void* context);

  // SetEventType that also keeps `room` bytes in the slots' block for the values the event copies
  // (strings and sized buffers): an event whose copies fit takes no other allocation. Unpackaging knows
  // that room: its values never outgrow the package.
  NTSTATUS SetEventTypeWithRoom(_QV_EVENT_TYPE type, IEventBus* bus, std::size_t room);
  // SetFieldData for a field whose manifest type word and stored size the caller has just looked up on
  // the bus given to SetEventType (the answers SetFieldData would look up again). Inline, defined in
  // PopulateEventTyped.h, which callers include.
  [[gnu::always_inline]] inline NTSTATUS SetFieldDataOfType(std::uint16_t fieldId, std::uint16_t type,
                                                            std::uint32_t size, const void* value);

  // GetFieldPointer without the virtual call, for core code that holds the class (packaging). Inline,
  // defined in PopulateEventTyped.h, which callers include.
  [[gnu::always_inline]] inline void* FieldValue(std::uint16_t fieldId);

  // IComponent: answers 1000, 1010 and 1017; IEvent is handed out by EventCompleted.
  std::uint32_t AddRef() override { return AddRefImpl(); }
  // An event is only ever held by references (none weak), so its last release needs no atomic update.
  std::uint32_t Release() override { return ReleaseOwnedOnly(); }
  bool TryAddRef() = delete;
  std::uint32_t GetRefCountUnsafe() override { return RefCountImpl(); }
  NTSTATUS QueryInterface(std::uint32_t iid, void** out) override;
  void* GetConfigurationContext() override { return ContextImpl(); }

  // IPopulateEvent
  NTSTATUS SetEventType(_QV_EVENT_TYPE type, IEventBus* bus) override;
  NTSTATUS SetHookEventType(_QV_EVENT_TYPE type, IEventBus* bus, SituationalModel::IUidState* uids) override;
  NTSTATUS SetHookEventTypeWithContext(_QV_EVENT_TYPE type, IEventBus* bus, SituationalModel::IUidState* uids,
                                       void* context1, void* context2) override;
  NTSTATUS SetFields(std::uint16_t fieldId, const void* value, ...) override;
  NTSTATUS SetFieldsList(va_list pairs) override;
  NTSTATUS FastPopulate(_QV_EVENT_TYPE type, IEventBus* bus, IEvent** event, ...) override;
  NTSTATUS FastPopulateList(_QV_EVENT_TYPE type, IEventBus* bus, IEvent** event, va_list pairs) override;
  NTSTATUS FastPopulateHookEvent(_QV_EVENT_TYPE type, IEventBus* bus, SituationalModel::IUidState* uids, IEvent** event,
                                 ...) override;
  NTSTATUS FastPopulateHookEventWithContext(_QV_EVENT_TYPE type, IEventBus* bus, SituationalModel::IUidState* uids,
                                            void* context1, void* context2, IEvent** event, ...) override;
  NTSTATUS FastPopulateHookEventWithContextList(_QV_EVENT_TYPE type, IEventBus* bus, SituationalModel::IUidState* uids,
                                                void* context1, void* context2, IEvent** event, va_list pairs);
  NTSTATUS SetFieldData(std::uint16_t fieldId, const void* value) override;
  NTSTATUS SetFieldDataRaw(std::uint16_t fieldId, const void* data, std::uint32_t size) override;
  void* GetFieldData(std::uint16_t fieldId) override { return GetFieldPointer(fieldId); }
  _QV_EVENT_TYPE GetPopulatedEventType() override { return type_; }
  NTSTATUS EventCompleted(IEvent** event) override;

  // IEvent
  _QV_EVENT_TYPE GetEventType() override { return type_; }
  void* GetFieldPointer(std::uint16_t fieldId) override;
  NTSTATUS Marshal() override { return STATUS_SUCCESS; }
  bool IsSyntheticEvent() override { return true; }

  // IEnhanceEvent: the type's field list is looked up again from the given bus.
  NTSTATUS EnhanceFieldData(IEventBus* bus, std::uint16_t fieldId, const void* value) override;
  NTSTATUS EnhanceFieldDataRaw(IEventBus* bus, std::uint16_t fieldId, const void* data, std::uint32_t size) override;
  NTSTATUS EnhanceFields(IEventBus* bus, std::uint16_t fieldId, const void* value, ...) override;

 private:
  struct Slot;

  explicit PopulateEvent(void* context) : ComponentBase(context) {}
  ~PopulateEvent() override;

  // Fills the next slot, checking the id against `fields`; the caller holds the append lock when the event
  // is completed.
  NTSTATUS StoreField(IEventBus* bus, const _EVENT_FIELD_DATA* fields, std::uint16_t fieldCount, std::uint16_t fieldId,
                      const void* value);
  // StoreField once the field's type word and size are known; `index` is its place in `fields`.
  [[gnu::always_inline]] inline NTSTATUS StoreTyped(const _EVENT_FIELD_DATA* fields, int index, std::uint16_t fieldId,
                                                    std::uint16_t type, std::uint32_t size, const void* value);
  // The field's place in `fields` (kNotListed), using the cursor when `fields` is the event's own list.
  inline int ListedIndex(const _EVENT_FIELD_DATA* fields, std::uint16_t fieldCount, std::uint16_t fieldId) const;
  // A copy of `length` bytes followed by `extra` zero bytes, from the room when it fits, else the pool.
  [[gnu::always_inline]] inline void* CopyValue(const void* data, std::size_t length, std::size_t extra);
  NTSTATUS SetFieldFrom(IEventBus* bus, const _EVENT_FIELD_DATA* fields, std::uint16_t fieldCount,
                        std::uint16_t fieldId, const void* value);
  NTSTATUS SetFieldRawFrom(IEventBus* bus, const _EVENT_FIELD_DATA* fields, std::uint16_t fieldCount,
                           std::uint16_t fieldId, const void* data, std::uint32_t size);
  NTSTATUS Enhance(IEventBus* bus, std::uint16_t fieldId, const void* value, const void* rawData,
                   const std::uint32_t* rawSize);
  // Frees the slots' copies outside the room, their references and the block.
  void FreeSlots();
  NTSTATUS SetType(_QV_EVENT_TYPE type, IEventBus* bus, std::size_t room);

  _QV_EVENT_TYPE type_ = 0;
  IEventBus* bus_ = nullptr;
  const _EVENT_FIELD_DATA* fields_ = nullptr;
  std::uint16_t fieldCount_ = 0;
  bool typeSet_ = false;
  Slot* slots_ = nullptr;  // fieldCount_ slots, then the presence bitmap
  // Bit i: the field at index i of fields_ has a slot. With the cursor (where the next field of the list
  // usually is) it keeps setting fields in list order linear.
  std::uint64_t* present_ = nullptr;
  // Bits set in present_: with all of them set, completion need not look for a missing required field.
  std::uint16_t presentCount_ = 0;
  std::uint16_t cursor_ = 0;
  // Room for copied values in the slots' block: [roomBegin_, roomEnd_), used up to roomNext_.
  std::uint8_t* roomBegin_ = nullptr;
  std::uint8_t* roomNext_ = nullptr;
  std::uint8_t* roomEnd_ = nullptr;
  // Slots holding something to free on their own (a copy outside the room, or a reference): with none,
  // the block goes without a walk over the slots.
  std::uint16_t ownedValues_ = 0;
  std::atomic<std::uint16_t> used_{0};
  // Where GetFieldPointer starts looking: after the slot it found last. Readers mostly ask for the
  // fields in the order they were stored (packaging walks the type's list, the order a populator fills
  // them in), so a walk over every field costs one step each instead of a scan each. Only a hint:
  // readers on other threads may move it at any time.
  std::atomic<std::uint16_t> scanHint_{0};
  std::atomic<bool> completed_{false};
  std::mutex appendLock_;
};

}  // namespace Events
