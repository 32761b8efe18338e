#pragma once
// A typed event on its way to the kernel's data queues as a packaged buffer, or a packaged buffer from
// them unpacked into a new core event. One object serves one crossing.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Source/Core/Events/EventInterfaces.h"
#include "Source/Events/ObjectLayer/QVFEventBus.h"
#include "Source/Events/Typed/QVEvent.h"

class QVPackagedEvent {
  struct Key {};

 public:
  explicit QVPackagedEvent(Key) {}
  ~QVPackagedEvent();
  QVPackagedEvent(const QVPackagedEvent&) = delete;
  QVPackagedEvent& operator=(const QVPackagedEvent&) = delete;

  // The largest packaged event, in bytes.
  static constexpr std::uint64_t maxSize() { return 0x10000; }

  // An object that packages `event`. Always succeeds.
  static std::shared_ptr<QVPackagedEvent> initWithEvent(std::shared_ptr<QVEvent> event);
  // Unpacks the packaged event that fills `bytes` exactly on the bus `bus` wraps; nil when the bytes do
  // not unpack (or there is no bus). The object owns the new core event's reference.
  static std::shared_ptr<QVPackagedEvent> initWithBytes(std::span<const std::uint8_t> bytes,
                                                        const std::shared_ptr<QVFEventBus>& bus);

  // The packaged form of the typed event on `bus`; empty when there is no core event to package, the
  // packaging fails or the event would not fit in maxSize() bytes.
  std::vector<std::uint8_t> data(const std::shared_ptr<QVFEventBus>& bus) const;

  const std::shared_ptr<QVEvent>& event() const { return event_; }
  void setEvent(std::shared_ptr<QVEvent> event) { event_ = std::move(event); }
  // The unpacked core event, without adding a reference: the object keeps its own until it is
  // destroyed, so a caller that throws it (a throw consumes a reference) adds one first.
  IEvent* coreEvent() const { return coreEvent_; }
  // Takes over the caller's reference on `event` (may be null); the previous core event's reference
  // is released.
  void setCoreEvent(IEvent* event);

 private:
  std::shared_ptr<QVEvent> event_;
  IEvent* coreEvent_ = nullptr;
};
