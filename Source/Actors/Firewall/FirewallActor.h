#pragma once
// Actors::FirewallActor (actor class 1073): answers each FirewallRulesLookupRequest with the packet
// filter's pass and drop rules that appeared or went since the previous answer, and the filter's state
// when it changed (or on the first answer). Requests are served one at a time under the actor's mutex,
// on the bus thread that delivers them.

#include <cstdint>
#include <mutex>
#include <vector>

#include "NtCompat/Status.h"
#include "Platform/PfDevice/PfRecords.h"
#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/EventBus/IEventBus.h"
#include "Source/Core/Events/EventInterfaces.h"

namespace Actors {

inline constexpr std::uint16_t kFirewallRulesLookupRequestBase = 0x35E;
inline constexpr _QV_EVENT_TYPE kFirewallSetRuleIP4 = 0x10800362;
inline constexpr _QV_EVENT_TYPE kFirewallSetRuleIP6 = 0x10800363;
inline constexpr _QV_EVENT_TYPE kFirewallDeleteRuleIP4 = 0x10800364;
inline constexpr _QV_EVENT_TYPE kFirewallDeleteRuleIP6 = 0x10800365;
inline constexpr _QV_EVENT_TYPE kFirewallEnabled = 0x10800369;
inline constexpr _QV_EVENT_TYPE kFirewallDisabled = 0x1080036A;

class FirewallActor : public QVComponent<IEventReceiver> {
 public:
  using Rule = Platform::PfDevice::pf_rule;

  explicit FirewallActor(void* context) : QVComponent(context) {}

  // The class-table factory (activation 3: construct, then Initialize).
  static NTSTATUS CreateInstance(void* context, IComponent** out);
  NTSTATUS Initialize() { return STATUS_SUCCESS; }

  // Requests (base id 0x35E, any version) run a report; other events are ignored.
  NTSTATUS ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t parameter) override;

  // The actor's own rule comparison: what the rule events report, nothing more.
  static bool IsRuleEqual(const Rule& a, const Rule& b);
  // Builds the set or delete event of `rule` in answer to `request`; null with the status on failure.
  NTSTATUS BuildRuleEvent(IEventBus* bus, IEvent* request, const Rule& rule, bool deleted, IEvent** event);

 private:
  struct Snapshot {
    std::vector<Rule> rules;
    bool enabled = false;
  };

  NTSTATUS Report(IEventBus* bus, IEvent* request);
  NTSTATUS ThrowStateEvent(IEventBus* bus, IEvent* request, bool enabled);
  NTSTATUS ThrowRuleEvents(IEventBus* bus, IEvent* request, const std::vector<Rule>& from,
                           const std::vector<Rule>& against, bool deleted);

  std::mutex lock_;
  Snapshot previous_;
  Snapshot current_;
  bool hasPrevious_ = false;
  bool lastEnabled_ = false;  // the state the last successful read found
};

}  // namespace Actors
