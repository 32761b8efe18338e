#pragma once
// Actors::DnsParsingActor (class 0x0400041E): turns the DNS queries that outbound network-data events
// carry into DnsRequestMacV1 events, one per question of type A or AAAA.

#include <atomic>
#include <cstdint>

#include "NtCompat/Status.h"
#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/Events/EventInterfaces.h"

namespace Actors {

class DnsParsingActor : public QVComponent<IEventReceiver> {
 public:
  static constexpr std::uint16_t kNetworkDataIp4BaseId = 0x221;  // 545
  static constexpr std::uint16_t kNetworkDataIp6BaseId = 0x222;  // 546
  static constexpr _QV_EVENT_TYPE kDnsRequestType = 0x1080017E;  // DnsRequestMacV1

  static constexpr std::uint16_t kContextTimeStampField = 1;
  static constexpr std::uint16_t kContextProcessIdField = 2;
  static constexpr std::uint16_t kContextThreadIdField = 3;
  static constexpr std::uint16_t kConnectionDirectionField = 170;
  static constexpr std::uint16_t kRequestTypeField = 296;
  static constexpr std::uint16_t kDomainNameField = 297;
  static constexpr std::uint16_t kDnsDataField = 857;

  static constexpr std::uint8_t kOutbound = 1;
  static constexpr std::uint16_t kTypeA = 1;
  static constexpr std::uint16_t kTypeAaaa = 28;
  static constexpr std::uint32_t kMaxPayload = 512;

  explicit DnsParsingActor(void* context) : QVComponent(context) {}

  // Marks the actor active; events are handled only while it is.
  NTSTATUS Initialize();

  // Network-data events (IPv4 and IPv6, any version) run ParseEvent; others are ignored.
  NTSTATUS ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t parameter) override;

  // Parses the event's DNS payload and throws one request event per A or AAAA question. Success when
  // the request event is not needed or the connection is not outbound; STATUS_INVALID_PARAMETER for a
  // missing payload or one outside 1..512 bytes; otherwise the parser's or the throw's failure.
  NTSTATUS ParseEvent(IEventBus* bus, IEvent* event);

  // The class-table factory (activation 3: construct, then Initialize).
  static NTSTATUS CreateInstance(void* context, IComponent** out);

 private:
  std::atomic<bool> active_{false};
};

}  // namespace Actors
