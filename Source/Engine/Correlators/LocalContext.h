#pragma once
// What one call of the engine works on: its local heap, the container's specification, the route
// (lookup and input), the event (absent for a timer expiration), the bus, the timer, and the events
// that rollups built, thrown once every lock is released.

#include "Source/Core/EventBus/IEventBus.h"
#include "Source/Core/Events/EventInterfaces.h"
#include "Source/Core/Memory/LocalHeap.h"
#include "Source/Engine/Correlators/ConfigImage.h"
#include "Source/Engine/Correlators/ResolvedSpec.h"

#include <cstdint>
#include <vector>

namespace Correlators {

class Timer;

struct _QV_LOCAL_CONTEXT {
  Utils::LocalHeap* Heap = nullptr;
  const ConfigImage* Image = nullptr;
  const std::uint8_t* Spec = nullptr;
  const ResolvedSpec* Resolved = nullptr;  // of Spec; null: references are resolved on use
  std::uint64_t CorrelatorId = 0;
  std::uint16_t LookupIndex = 0;
  std::uint16_t Input = 0;
  IEvent* Event = nullptr;
  IEventBus* Bus = nullptr;
  Timer* Timers = nullptr;
  std::vector<IEvent*>* Events = nullptr;  // each with one reference, released after it is thrown
};

}  // namespace Correlators
