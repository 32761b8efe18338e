#pragma once
// The events by which a cloud session reports itself on the event bus: an agent-connect event when the
// server is first accepted, an agent-disconnect event when an accepted session ends with an error.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "Source/Events/Typed/QVEvent.h"

namespace Communications {

// What the connect event reports of the channel's history (from its statistics).
struct AgentConnectFigures {
  std::optional<std::chrono::system_clock::time_point> connectTime;          // empty: now
  std::optional<std::chrono::system_clock::time_point> previousConnectTime;  // empty: 0
  std::uint32_t failedConnectCount = 0;
};

class AgentSessionEvents {
 public:
  virtual ~AgentSessionEvents() = default;
  virtual void throwConnectEvent(const AgentConnectFigures& figures) = 0;
  virtual void throwDisconnectEvent() = 0;

  // Builds the typed events and throws them through the current bus; without a bus nothing is thrown.
  static std::shared_ptr<AgentSessionEvents> onEventBus();
};

// The typed events themselves (none when they cannot be built, as without a bus). `contained` is the
// host's network-containment state.
std::shared_ptr<QVEvent> MakeAgentConnectEvent(const AgentConnectFigures& figures, bool contained);
std::shared_ptr<QVEvent> MakeAgentDisconnectEvent();

}  // namespace Communications
