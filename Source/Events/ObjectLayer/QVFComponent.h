#pragma once
// The base of the object layer's components that sit on the core event bus, and the protocols through
// which the bus's adapters (SwiftComponentAdapters.h) drive them.
//
// A hosted class T derives from QVFComponent and the protocols it conforms to, and provides
//   static std::shared_ptr<T> initWithContext(void* configurationContext);
// which returns the object or nil (nil fails the component's creation).

#include <cstdint>
#include <memory>

#include "Source/Events/ObjectLayer/QVFEventBus.h"
#include "Source/Events/Typed/QVEvent.h"

class QVFComponent {
 public:
  // Keeps the configuration context. There is no construction without one.
  explicit QVFComponent(void* configurationContext) : configurationContext_(configurationContext) {}
  QVFComponent() = delete;
  virtual ~QVFComponent() = default;
  QVFComponent(const QVFComponent&) = delete;
  QVFComponent& operator=(const QVFComponent&) = delete;

  void* configurationContext() const { return configurationContext_; }

 private:
  void* configurationContext_;
};

// Receives each routed event as a typed event, with a handle on the delivering bus and the dispatch
// target's 32-bit parameter. May run on several threads at once.
class QVFEventReceiverProtocol {
 public:
  virtual ~QVFEventReceiverProtocol() = default;
  virtual void processEvent(const std::shared_ptr<QVEvent>& event, const std::shared_ptr<QVFEventBus>& bus,
                            std::uint32_t parameter) = 0;
};

// Started and stopped by the bus; true for success.
class QVFEventSourceProtocol {
 public:
  virtual ~QVFEventSourceProtocol() = default;
  virtual bool start() = 0;
  virtual bool stop() = 0;
};

// Receives the component's configuration record: the bus's own bytes, valid while the bus lives.
class QVFConfigProtocol {
 public:
  virtual ~QVFConfigProtocol() = default;
  virtual void updateConfig(const std::uint8_t* data, std::uint64_t size) = 0;
};
