#pragma once
// Reports the host's local addresses and neighbours: an address added to or removed from an interface
// (NetworkIpChange version 2) gives a LocalIpAddress or LocalIpAddressRemoved event with the
// interface's counters; a NetworkAwarenessRundown gives the neighbour list of every interface, IPv4 then
// IPv6. Failures are skipped per address. Hosted on the bus by SwiftComponent::EventReceiver (class
// 0x0400042C); stateless, all work on the bus thread that delivers the event.

#include <memory>

#include "Source/Actors/NetworkAwareness/NetworkInterface.h"
#include "Source/Actors/NetworkAwareness/NetworkStatistics.h"
#include "Source/Events/ObjectLayer/QVFComponent.h"

class NetworkAwarenessActor : public QVFComponent, public QVFEventReceiverProtocol {
  struct Key {};

 public:
  NetworkAwarenessActor(Key, void* context) : QVFComponent(context) {}
  static std::shared_ptr<NetworkAwarenessActor> initWithContext(void* context);

  void processEvent(const std::shared_ptr<QVEvent>& event, const std::shared_ptr<QVFEventBus>& bus,
                    std::uint32_t parameter) override;

  static void throwAddedLocalIPEvent(const NetworkInterface& interface, const std::shared_ptr<QVFEventBus>& bus);
  static void throwRemoveLocalIPEvent(const NetworkInterface& interface, const std::shared_ptr<QVFEventBus>& bus);
  static std::shared_ptr<QVEvent> addedIPv4Event(const NetworkInterface& interface, const std::string& address,
                                                 const NetworkStatistics& stat);
  static std::shared_ptr<QVEvent> addedIPv6Event(const NetworkInterface& interface, const std::string& address,
                                                 const NetworkStatistics& stat);
  static void handleRundown(const std::shared_ptr<QVFEventBus>& bus);
};
