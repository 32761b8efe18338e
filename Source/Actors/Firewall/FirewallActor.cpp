#include "Source/Actors/Firewall/FirewallActor.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>

#include "Source/Actors/Firewall/Pf/PfRules.h"
#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/Events/PopulateEvent.h"
#include "Source/Core/Strings/Utf.h"

namespace Actors {

namespace {

namespace PfRecords = Platform::PfDevice;

enum Field : std::uint16_t {
  kContextTimeStamp = 1,
  kContextProcessId = 2,
  kProtocol = 167,
  kConnectionDirection = 170,
  kLocalAddressIP4 = 171,
  kRemoteAddressIP4 = 172,
  kLocalAddressIP6 = 173,
  kRemoteAddressIP6 = 174,
  kIcmpType = 194,
  kIcmpCode = 195,
  kIsUnique = 713,
  kInterfaceAlias = 803,
  kFirewallAction = 994,
  kLocalPortRangeStart = 998,
  kLocalPortRangeEnd = 999,
  kRemotePortRangeStart = 1000,
  kRemotePortRangeEnd = 1001,
  kLocalPortRangeOperation = 1002,
  kRemotePortRangeOperation = 1003,
  kNegateInterface = 1004,
  kNegateLocalAddress = 1005,
  kNegateRemoteAddress = 1006,
  kLocalAddressMaskIP4 = 1007,
  kRemoteAddressMaskIP4 = 1008,
  kLocalAddressMaskIP6 = 1009,
  kRemoteAddressMaskIP6 = 1010,
};

constexpr std::uint8_t kProtocolIcmp = 1;
constexpr std::uint8_t kProtocolIcmp6 = 58;

std::uint8_t ConnectionDirection(std::uint8_t direction) {
  switch (direction) {
    case PfRecords::kDirectionInOut:
      return 3;
    case PfRecords::kDirectionIn:
      return 1;
    case PfRecords::kDirectionOut:
      return 0;
    default:
      return 2;
  }
}

std::uint8_t FirewallAction(std::uint8_t action) {
  switch (action) {
    case PfRecords::kActionPass:
      return 1;
    case PfRecords::kActionDrop:
      return 2;
    default:
      return 0;
  }
}

std::uint8_t PortOperation(std::uint8_t op) { return op >= 1 && op <= 9 ? op : 0; }
bool IsRangeOperation(std::uint8_t op) { return op == 1 || op == 8 || op == 9; }

std::size_t InterfaceNameLength(const PfRecords::pf_rule& rule) {
  return strnlen(rule.ifname, sizeof rule.ifname);
}

bool SidesEqual(const PfRecords::pf_rule_addr& a, const PfRecords::pf_rule_addr& b) {
  return std::memcmp(a.addr, b.addr, sizeof a.addr) == 0 && std::memcmp(a.mask, b.mask, sizeof a.mask) == 0 &&
         (a.neg != 0) == (b.neg != 0) && a.port[0] == b.port[0] && a.port[1] == b.port[1] &&
         PortOperation(a.port_op) == PortOperation(b.port_op);
}

bool Contains(const std::vector<PfRecords::pf_rule>& rules, const PfRecords::pf_rule& rule) {
  for (const auto& candidate : rules) {
    if (FirewallActor::IsRuleEqual(candidate, rule)) return true;
  }
  return false;
}

NTSTATUS SetPorts(IPopulateEvent* populator, const PfRecords::pf_rule_addr& side, std::uint16_t startField,
                  std::uint16_t operationField, std::uint16_t endField) {
  const std::uint8_t op = side.port_op;
  if (op < 1 || op > 9) return STATUS_SUCCESS;
  const std::uint16_t start = ntohs(side.port[0]);
  const std::uint16_t operation = op;
  NTSTATUS status = populator->SetFieldData(startField, &start);
  if (NT_SUCCESS(status)) status = populator->SetFieldData(operationField, &operation);
  if (NT_SUCCESS(status) && IsRangeOperation(op)) {
    const std::uint16_t end = ntohs(side.port[1]);
    status = populator->SetFieldData(endField, &end);
  }
  return status;
}

// Copies a field of the request into the answer when the request has it.
NTSTATUS CopyField(IPopulateEvent* populator, IEvent* request, std::uint16_t field) {
  const void* value = request != nullptr ? request->GetFieldPointer(field) : nullptr;
  return value == nullptr ? STATUS_SUCCESS : populator->SetFieldData(field, value);
}

}  // namespace

NTSTATUS FirewallActor::CreateInstance(void* context, IComponent** out) {
  return ActivatableClass<FirewallActor, kActivationOrdinaryInitialize>::CreateInstance(context, out);
}

bool FirewallActor::IsRuleEqual(const Rule& a, const Rule& b) {
  if (a.af != b.af || a.proto != b.proto || (a.ifnot != 0) != (b.ifnot != 0)) return false;
  if (!SidesEqual(a.src, b.src) || !SidesEqual(a.dst, b.dst)) return false;
  if (FirewallAction(a.action) != FirewallAction(b.action)) return false;
  if (ConnectionDirection(a.direction) != ConnectionDirection(b.direction)) return false;
  const bool namedA = a.ifname[0] != '\0';
  const bool namedB = b.ifname[0] != '\0';
  return namedA == namedB && (!namedA || std::memcmp(a.ifname, b.ifname, sizeof a.ifname) == 0);
}

NTSTATUS FirewallActor::ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t) {
  if (event == nullptr) return STATUS_INVALID_PARAMETER;
  std::lock_guard guard(lock_);
  if ((event->GetEventType() & 0xFFFF) != kFirewallRulesLookupRequestBase) return STATUS_SUCCESS;
  if (context == nullptr || context->Bus == nullptr) return STATUS_INVALID_PARAMETER;
  return Report(context->Bus, event);
}

NTSTATUS FirewallActor::Report(IEventBus* bus, IEvent* request) {
  // 1. The current snapshot; a failed read leaves it empty and the state as last recorded.
  current_.rules.clear();
  current_.enabled = lastEnabled_;
  std::uint32_t count = 0;
  void* rules = nullptr;
  if (NT_SUCCESS(Pf::GetRules(&count, &rules, Pf::kPfRequestAll))) {
    try {
      const auto* records = static_cast<const Rule*>(rules);
      current_.rules.assign(records, records + count);
    } catch (const std::bad_alloc&) {
      current_.rules.clear();
    }
    Pf::FreeRules(rules);
    current_.enabled = Pf::IsEnabled();
    lastEnabled_ = current_.enabled;
  }

  // 2. The state event, when the bus wants one and the state is new; its failure does not end the report.
  if (bus->IsEventNeeded(kFirewallEnabled) == STATUS_QV_EVENT_NEEDED ||
      bus->IsEventNeeded(kFirewallDisabled) == STATUS_QV_EVENT_NEEDED) {
    if (!hasPrevious_ || previous_.enabled != current_.enabled) ThrowStateEvent(bus, request, current_.enabled);
  }

  // 3. Without a receiver for rule events, the snapshots stay as they are.
  const _QV_EVENT_TYPE ruleEvents[] = {kFirewallSetRuleIP4, kFirewallSetRuleIP6, kFirewallDeleteRuleIP4,
                                       kFirewallDeleteRuleIP6};
  bool needed = false;
  for (const _QV_EVENT_TYPE type : ruleEvents) needed = needed || bus->IsEventNeeded(type) == STATUS_QV_EVENT_NEEDED;
  if (!needed) return STATUS_SUCCESS;

  // 4 and 5. Rules gone, then rules new; a failure keeps the previous snapshot.
  NTSTATUS status = ThrowRuleEvents(bus, request, previous_.rules, current_.rules, true);
  if (NT_SUCCESS(status)) status = ThrowRuleEvents(bus, request, current_.rules, previous_.rules, false);
  if (!NT_SUCCESS(status)) {
    current_ = Snapshot{};
    return status;
  }

  // 6. The current snapshot becomes the previous one.
  previous_ = std::move(current_);
  current_ = Snapshot{};
  hasPrevious_ = true;
  return STATUS_SUCCESS;
}

NTSTATUS FirewallActor::ThrowRuleEvents(IEventBus* bus, IEvent* request, const std::vector<Rule>& from,
                                        const std::vector<Rule>& against, bool deleted) {
  for (const Rule& rule : from) {
    if (Contains(against, rule)) continue;
    IEvent* event = nullptr;
    const NTSTATUS status = BuildRuleEvent(bus, request, rule, deleted, &event);
    if (!NT_SUCCESS(status)) return status;
    bus->QVThrow(event);
  }
  return STATUS_SUCCESS;
}

NTSTATUS FirewallActor::ThrowStateEvent(IEventBus* bus, IEvent* request, bool enabled) {
  IPopulateEvent* populator = nullptr;
  NTSTATUS status = Events::PopulateEvent::CreatePopulator(GetConfigurationContext(), &populator);
  if (!NT_SUCCESS(status)) return status;
  IEvent* event = nullptr;
  status = populator->SetEventType(enabled ? kFirewallEnabled : kFirewallDisabled, bus);
  if (NT_SUCCESS(status)) status = CopyField(populator, request, kContextProcessId);
  if (NT_SUCCESS(status)) status = CopyField(populator, request, kContextTimeStamp);
  if (NT_SUCCESS(status)) status = populator->EventCompleted(&event);
  populator->Release();
  if (!NT_SUCCESS(status) || event == nullptr) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  bus->QVThrow(event);
  return STATUS_SUCCESS;
}

NTSTATUS FirewallActor::BuildRuleEvent(IEventBus* bus, IEvent* request, const Rule& rule, bool deleted,
                                       IEvent** out) {
  *out = nullptr;
  const bool ipv6 = rule.af == PfRecords::kAfInet6;
  const _QV_EVENT_TYPE type = deleted ? (ipv6 ? kFirewallDeleteRuleIP6 : kFirewallDeleteRuleIP4)
                                      : (ipv6 ? kFirewallSetRuleIP6 : kFirewallSetRuleIP4);

  // The interface name is converted first: a name that has no UTF-16 form ends the answer.
  std::size_t nameLength = InterfaceNameLength(rule);
  char16_t name[PfRecords::kInterfaceNameSize];
  std::size_t units = 0;
  if (nameLength != 0) {
    const NTSTATUS converted = QvUtf8ToUtf16(rule.ifname, nameLength, name, std::size(name), &units);
    if (!NT_SUCCESS(converted)) return converted;
  }

  IPopulateEvent* populator = nullptr;
  NTSTATUS status = Events::PopulateEvent::CreatePopulator(GetConfigurationContext(), &populator);
  if (!NT_SUCCESS(status)) return status;
  status = populator->SetEventType(type, bus);

  // Addresses and masks as the filter stores them (network byte order).
  if (ipv6) {
    if (NT_SUCCESS(status)) status = populator->SetFieldDataRaw(kLocalAddressIP6, rule.src.addr, 16);
    if (NT_SUCCESS(status)) status = populator->SetFieldDataRaw(kRemoteAddressIP6, rule.dst.addr, 16);
    if (NT_SUCCESS(status)) status = populator->SetFieldDataRaw(kLocalAddressMaskIP6, rule.src.mask, 16);
    if (NT_SUCCESS(status)) status = populator->SetFieldDataRaw(kRemoteAddressMaskIP6, rule.dst.mask, 16);
  } else {
    std::uint32_t values[4];
    std::memcpy(&values[0], rule.src.addr, 4);
    std::memcpy(&values[1], rule.dst.addr, 4);
    std::memcpy(&values[2], rule.src.mask, 4);
    std::memcpy(&values[3], rule.dst.mask, 4);
    if (NT_SUCCESS(status)) status = populator->SetFieldData(kLocalAddressIP4, &values[0]);
    if (NT_SUCCESS(status)) status = populator->SetFieldData(kRemoteAddressIP4, &values[1]);
    if (NT_SUCCESS(status)) status = populator->SetFieldData(kLocalAddressMaskIP4, &values[2]);
    if (NT_SUCCESS(status)) status = populator->SetFieldData(kRemoteAddressMaskIP4, &values[3]);
  }

  if (NT_SUCCESS(status)) {
    status = SetPorts(populator, rule.src, kLocalPortRangeStart, kLocalPortRangeOperation, kLocalPortRangeEnd);
  }
  if (NT_SUCCESS(status)) {
    status = SetPorts(populator, rule.dst, kRemotePortRangeStart, kRemotePortRangeOperation, kRemotePortRangeEnd);
  }

  if (NT_SUCCESS(status) && nameLength != 0) {
    const std::uint8_t negate = rule.ifnot != 0 ? 1 : 0;
    status = populator->SetFieldData(kNegateInterface, &negate);
    if (NT_SUCCESS(status)) {
      status = populator->SetFieldDataRaw(kInterfaceAlias, name, static_cast<std::uint32_t>(units * sizeof(char16_t)));
    }
  }

  if (NT_SUCCESS(status) && (rule.proto == kProtocolIcmp || rule.proto == kProtocolIcmp6)) {
    const std::uint16_t icmpType = rule.type;
    const std::uint16_t icmpCode = rule.code;
    status = populator->SetFieldData(kIcmpType, &icmpType);
    if (NT_SUCCESS(status)) status = populator->SetFieldData(kIcmpCode, &icmpCode);
  }

  const std::uint8_t protocol = rule.proto;
  const std::uint8_t negateLocal = rule.src.neg != 0 ? 1 : 0;
  const std::uint8_t negateRemote = rule.dst.neg != 0 ? 1 : 0;
  const std::uint8_t direction = ConnectionDirection(rule.direction);
  const std::uint8_t action = FirewallAction(rule.action);
  const std::uint8_t unique = hasPrevious_ ? 1 : 0;
  if (NT_SUCCESS(status)) status = CopyField(populator, request, kContextProcessId);
  if (NT_SUCCESS(status)) status = CopyField(populator, request, kContextTimeStamp);
  if (NT_SUCCESS(status)) status = populator->SetFieldData(kProtocol, &protocol);
  if (NT_SUCCESS(status)) status = populator->SetFieldData(kNegateLocalAddress, &negateLocal);
  if (NT_SUCCESS(status)) status = populator->SetFieldData(kNegateRemoteAddress, &negateRemote);
  if (NT_SUCCESS(status)) status = populator->SetFieldData(kConnectionDirection, &direction);
  if (NT_SUCCESS(status)) status = populator->SetFieldData(kFirewallAction, &action);
  if (NT_SUCCESS(status)) status = populator->SetFieldData(kIsUnique, &unique);
  if (NT_SUCCESS(status)) status = populator->EventCompleted(out);
  populator->Release();
  if (NT_SUCCESS(status) && *out == nullptr) status = STATUS_UNSUCCESSFUL;
  return status;
}

}  // namespace Actors
