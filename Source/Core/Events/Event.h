#pragma once
// Events::Event: a core event whose fields, beyond those a subclass holds itself, live in a list in the
// order they were added. Readers on any thread walk the list without a lock; fields are appended under
// a lock and published with release stores, so a reader sees each node whole or not at all. Nodes are
// never removed before the event is destroyed, so a value pointer stays valid for the event's life.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/Events/EventInterfaces.h"

namespace Events {

class Event : public QVComponent<IEvent, IEnhanceEvent> {
 public:
  // An event is only ever held by references (none weak), so its last release needs no atomic update.
  std::uint32_t Release() override { return ReleaseOwnedOnly(); }
  bool TryAddRef() = delete;

  _QV_EVENT_TYPE GetEventType() override { return type_; }
  void* GetFieldPointer(std::uint16_t fieldId) override;

  NTSTATUS EnhanceFieldData(IEventBus* bus, std::uint16_t fieldId, const void* value) override;
  NTSTATUS EnhanceFieldDataRaw(IEventBus* bus, std::uint16_t fieldId, const void* data, std::uint32_t size) override;
  NTSTATUS EnhanceFields(IEventBus* bus, std::uint16_t fieldId, const void* value, ...) override;

 protected:
  Event(void* context, _QV_EVENT_TYPE type);
  ~Event() override;

  // The value of a field the subclass holds itself, or null.
  virtual void* GetOwnFieldPointer(std::uint16_t /*fieldId*/) { return nullptr; }

 private:
  struct FieldNode;

  void* FindListField(std::uint16_t fieldId) const;
  NTSTATUS AddField(IEventBus* bus, std::uint16_t fieldId, const void* value);

  _QV_EVENT_TYPE type_;
  std::atomic<FieldNode*> head_{nullptr};
  FieldNode* tail_ = nullptr;  // written only under appendLock_
  std::mutex appendLock_;
};

}  // namespace Events
