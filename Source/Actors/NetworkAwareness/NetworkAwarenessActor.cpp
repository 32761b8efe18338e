#include "Source/Actors/NetworkAwareness/NetworkAwarenessActor.h"

#include <cstring>

#include "Platform/Clock/Clock.h"
#include "Platform/Sysctl/RouteRecords.h"
#include "Source/Actors/NetworkAwareness/AddressHelpers.h"
#include "Source/Actors/NetworkAwareness/LocalNetwork.h"

namespace {

constexpr std::uint32_t kAdded = 1;
constexpr std::uint32_t kRemoved = 2;

std::shared_ptr<QVUInt64Number> U64(std::uint64_t value) { return QVUInt64Number::numberWithValue(value); }
std::shared_ptr<QVUInt32Number> U32(std::uint32_t value) { return QVUInt32Number::numberWithValue(value); }

// The fields every LocalIpAddress event shares, in their initializer order.
template <class Arguments>
Arguments Counters(const NetworkInterface& interface, const NetworkStatistics& stat) {
  Arguments a{};
  a.creationTimeStamp = QVInt64Number::numberWithValue(Platform::CurrentClock().WallTime().tv_sec);
  a.interfaceIndex = U32(stat.index);
  a.interfaceAlias = interface.name;
  a.netLuidIndex = U64(stat.luid);
  a.interfaceType = U32(stat.type);
  a.physicalAddressLength = U32(static_cast<std::uint32_t>(stat.physicalAddress.size()));
  a.physicalAddress = stat.physicalAddress;
  a.inUcastPkts = U64(stat.ucastIn);
  a.inOctets = U64(stat.octetIn);
  a.inMulticastPkts = U64(stat.multicastIn);
  a.inErrors = U64(stat.errorIn);
  a.outUcastPkts = U64(stat.ucastOut);
  a.outOctets = U64(stat.octetOut);
  a.outMulticastPkts = U64(stat.multicastOut);
  a.outErrors = U64(stat.errorOut);
  a.inDiscards = U64(stat.discardIn);
  a.inUnknownProtos = U64(stat.unknownIn);
  return a;
}

std::uint32_t StoredValue(const in_addr& address) {
  std::uint32_t value = 0;
  std::memcpy(&value, &address.s_addr, sizeof value);
  return value;
}

std::vector<std::uint8_t> Bytes(const in6_addr& address) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address);
  return std::vector<std::uint8_t>(bytes, bytes + sizeof address);
}

}  // namespace

std::shared_ptr<NetworkAwarenessActor> NetworkAwarenessActor::initWithContext(void* context) {
  return std::make_shared<NetworkAwarenessActor>(Key{}, context);
}

void NetworkAwarenessActor::processEvent(const std::shared_ptr<QVEvent>& event, const std::shared_ptr<QVFEventBus>& bus,
                                         std::uint32_t) {
  if (event == nullptr) return;
  if (event->eventClass().isSubclassOf(QVEventNetworkIpChangeMacV2::kClass)) {
    const auto& change = static_cast<const QVEventNetworkIpChangeMacV2&>(*event);
    auto interface = NetworkInterface::from(change);
    if (!interface) return;
    const auto type = change.notificationType();
    if (type == nullptr) return;
    if (type->value() == kAdded) throwAddedLocalIPEvent(*interface, bus);
    if (type->value() == kRemoved) throwRemoveLocalIPEvent(*interface, bus);
  } else if (event->eventClass().isSubclassOf(QVEventNetworkAwarenessRundownMacV1::kClass)) {
    handleRundown(bus);
  }
}

std::shared_ptr<QVEvent> NetworkAwarenessActor::addedIPv4Event(const NetworkInterface& interface,
                                                               const std::string& address,
                                                               const NetworkStatistics& stat) {
  auto parsed = AddressHelpers::in_addr_from(address);
  if (!parsed) return nullptr;
  auto arguments = Counters<QVEventLocalIpAddressIP4MacV1::Arguments>(interface, stat);
  arguments.localAddressIP4 = U32(StoredValue(*parsed));
  return QVEventLocalIpAddressIP4MacV1::initWithCreationTimeStamp(arguments);
}

std::shared_ptr<QVEvent> NetworkAwarenessActor::addedIPv6Event(const NetworkInterface& interface,
                                                               const std::string& address,
                                                               const NetworkStatistics& stat) {
  auto parsed = AddressHelpers::in6_addr_from(address);
  if (!parsed) return nullptr;
  auto arguments = Counters<QVEventLocalIpAddressIP6MacV1::Arguments>(interface, stat);
  arguments.localAddressIP6 = Bytes(*parsed);
  return QVEventLocalIpAddressIP6MacV1::initWithCreationTimeStamp(arguments);
}

void NetworkAwarenessActor::throwAddedLocalIPEvent(const NetworkInterface& interface,
                                                   const std::shared_ptr<QVFEventBus>& bus) {
  for (const std::string& address : interface.addresses) {
    auto stat = NetworkStatisticsManager::statistics(interface.name);
    if (!stat) continue;
    auto event = interface.version == NetworkInterface::IPVersion::IPv4 ? addedIPv4Event(interface, address, *stat)
                                                                        : addedIPv6Event(interface, address, *stat);
    if (event != nullptr) bus->throwEvent(event);
  }
}

void NetworkAwarenessActor::throwRemoveLocalIPEvent(const NetworkInterface& interface,
                                                    const std::shared_ptr<QVFEventBus>& bus) {
  for (const std::string& address : interface.addresses) {
    auto stat = NetworkStatisticsManager::statistics(interface.name);
    if (!stat) continue;
    std::shared_ptr<QVEvent> event;
    if (interface.version == NetworkInterface::IPVersion::IPv4) {
      auto parsed = AddressHelpers::in_addr_from(address);
      if (!parsed) continue;
      event = QVEventLocalIpAddressRemovedIP4MacV1::initWithNetLuidIndex({
          .netLuidIndex = U64(stat->luid),
          .interfaceIndex = U32(stat->index),
          .localAddressIP4 = U32(StoredValue(*parsed)),
          .universalFields = nullptr,
      });
    } else {
      auto parsed = AddressHelpers::in6_addr_from(address);
      if (!parsed) continue;
      event = QVEventLocalIpAddressRemovedIP6MacV1::initWithNetLuidIndex({
          .netLuidIndex = U64(stat->luid),
          .interfaceIndex = U32(stat->index),
          .localAddressIP6 = Bytes(*parsed),
          .universalFields = nullptr,
      });
    }
    if (event != nullptr) bus->throwEvent(event);
  }
}

void NetworkAwarenessActor::handleRundown(const std::shared_ptr<QVFEventBus>& bus) {
  for (const auto& [index, neighbours] : LocalNetwork::summary(Platform::Sysctl::Route::kAfInet)) {
    auto event =
        QVEventNeighborListIP4MacV1::initWithInterfaceIndex({.interfaceIndex = U32(static_cast<std::uint32_t>(index)),
                                                             .neighborList = neighbours,
                                                             .universalFields = nullptr});
    if (event != nullptr) bus->throwEvent(event);
  }
  for (const auto& [index, neighbours] : LocalNetwork::summary(Platform::Sysctl::Route::kAfInet6)) {
    auto event =
        QVEventNeighborListIP6MacV1::initWithInterfaceIndex({.interfaceIndex = U32(static_cast<std::uint32_t>(index)),
                                                             .neighborList = neighbours,
                                                             .universalFields = nullptr});
    if (event != nullptr) bus->throwEvent(event);
  }
}
