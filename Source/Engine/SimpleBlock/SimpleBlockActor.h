#pragma once
// Actors::SimpleBlockActor (class 0x04000418): denies the operation behind every event routed to it
// that carries a blocking-decision record, and reports the block with ModuleBlockedEventMacV4. It
// exists only when a configuration names it; the configuration decides which events reach it.
//
// The event's BlockingContext (field 420) is a handle of a record registered by its producer in this
// process (Source/Core/Filters/DecisionRecords.h); a value that names no live record is refused, so an
// event can never make the actor write to an address it carries.
//
// Record layout: u8 signature 0xD0 at 0, u8 decision kind 1 or 2 at 1, u16 size (at least 32) at 2,
// u32 status at 8, u32 flags of kind 1 at 24 and of kind 2 at 28 (bit 0 decided, bit 1 deny).

#include <cstdint>

#include "NtCompat/Status.h"
#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/Events/EventInterfaces.h"

namespace Actors {

class SimpleBlockActor : public QVComponent<IEventReceiver> {
 public:
  static constexpr _QV_EVENT_TYPE kModuleBlockedType = 0x120001F3;  // ModuleBlockedEventMacV4
  static constexpr std::uint16_t kKextUnloadBaseId = 394;

  static constexpr std::uint8_t kSignature = 0xD0;
  static constexpr std::uint16_t kMinimumRecordSize = 32;
  static constexpr std::uint32_t kDecided = 0x1;
  static constexpr std::uint32_t kDeny = 0x2;

  struct Fields {
    static constexpr std::uint16_t kContextTimeStamp = 1;
    static constexpr std::uint16_t kTargetProcessId = 6;
    static constexpr std::uint16_t kTargetFileName = 15;
    static constexpr std::uint16_t kSha256 = 46;
    static constexpr std::uint16_t kMd5 = 51;
    static constexpr std::uint16_t kSessionId = 134;
    static constexpr std::uint16_t kBlockingContext = 420;
  };

  explicit SimpleBlockActor(void* context) : QVComponent(context) {}

  NTSTATUS Initialize() { return STATUS_SUCCESS; }

  // Denies the event's operation unless another receiver decided it already; reports the block unless
  // the event is a kernel-extension unload. Always succeeds.
  NTSTATUS ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t parameter) override;

  // Throws ModuleBlockedEventMacV4 for `event`: STATUS_UNSUCCESSFUL when the bus does not need it,
  // STATUS_INVALID_PARAMETER without TargetProcessId, else the building's status.
  NTSTATUS ThrowProcessEvent(IEventBus* bus, IEvent* event);

  // The class-table factory (construct only).
  static NTSTATUS CreateInstance(void* context, IComponent** out);
};

}  // namespace Actors
