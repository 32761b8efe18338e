#pragma once
// The base of every typed event: one counted reference on a core event, from which the getters read.
// Each generated class has a constant descriptor (QVEventClass) that says its id, name, superclass and
// how to make an instance; subclassFor maps an event id to the descriptor of its class.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NtCompat/Guid.h"
#include "Source/Core/Events/EventInterfaces.h"
#include "Source/Events/Values/QVNumbers.h"
#include "Source/Events/Values/QVUniversalFields.h"

class QVEvent;

// The values every download-completion class takes, in its initializer's order.
struct QVDownloadCompletionValues {
  std::optional<std::string> targetFileName;
  std::shared_ptr<QVUInt32Number> status;
  std::optional<std::string> errorText;
  std::shared_ptr<QVUInt16Number> cloudErrorCode;
  std::optional<std::vector<std::uint8_t>> sHA256HashData;
  std::shared_ptr<QVUInt32Number> id;
  std::shared_ptr<QVUniversalFields> universalFields;
};

// What a class object is in this layer: constant data, one per class, compared by address.
struct QVEventClass {
  std::uint32_t eventId;  // 0 for QVEvent itself
  std::string_view name;
  const QVEventClass* superclass;  // null for QVEvent
  // initWithEvent: of the class.
  std::shared_ptr<QVEvent> (*wrap)(IEvent& event);
  // The download-completion initializer that instances answer (with an id when the class has one,
  // else without), or null when they answer neither.
  std::shared_ptr<QVEvent> (*downloadCompletion)(const QVDownloadCompletionValues& values);

  // True for this class and every class derived from it.
  bool isSubclassOf(const QVEventClass& other) const {
    for (const QVEventClass* c = this; c != nullptr; c = c->superclass) {
      if (c == &other) return true;
    }
    return false;
  }
};

class QVEvent {
 public:
  static const QVEventClass kClass;

  // An object without a core event (initWithEventId:).
  explicit QVEvent(std::uint32_t eventId) : eventId_(eventId) {}
  // Takes the id from the event and one reference on it.
  explicit QVEvent(IEvent& event);
  virtual ~QVEvent();
  QVEvent(const QVEvent&) = delete;
  QVEvent& operator=(const QVEvent&) = delete;

  static std::shared_ptr<QVEvent> initWithEventId(std::uint32_t eventId) { return std::make_shared<QVEvent>(eventId); }
  // Null for a null event.
  static std::shared_ptr<QVEvent> initWithEvent(IEvent* event);
  // 0 for a null event.
  static _QV_EVENT_TYPE eventTypeForCoreEvent(IEvent* event) { return event != nullptr ? event->GetEventType() : 0; }

  // The registered class of the id, or null (subclassFor: of the id-to-class table).
  static const QVEventClass* subclassFor(std::uint32_t eventId);

  // A new event of the class registered for `completionEventId` made by its download-completion
  // initializer (the id dropped when the class takes none); null when no class is registered, the
  // class answers neither initializer, or the initializer fails.
  static std::shared_ptr<QVEvent> downloadCompletionEventWithCompletionEventId(
      std::uint32_t completionEventId, std::optional<std::string> targetFileName,
      std::shared_ptr<QVUInt32Number> status, std::optional<std::string> errorText,
      std::shared_ptr<QVUInt16Number> cloudErrorCode, std::optional<std::vector<std::uint8_t>> sHA256HashData,
      std::shared_ptr<QVUInt32Number> id, std::shared_ptr<QVUniversalFields> universalFields);

  // The class of the object (its most derived generated class).
  virtual const QVEventClass& eventClass() const { return kClass; }

  IEvent* event() const { return event_; }
  std::uint32_t eventId() const { return eventId_; }

  std::optional<std::string> configBuild() const;
  std::optional<UuidBytes> cloudRequestId() const;
  std::shared_ptr<QVUInt32Number> configStateHash() const;
  std::shared_ptr<QVUInt32Number> configStateIndex() const;
  std::optional<UuidBytes> sensorRequestId() const;
  std::shared_ptr<QVUInt64Number> entitlements() const;
  std::shared_ptr<QVUInt8Number> effectiveTransmissionClass() const;

 private:
  std::uint32_t eventId_;
  IEvent* event_ = nullptr;
};
