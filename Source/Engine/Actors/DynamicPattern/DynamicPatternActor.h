#pragma once
// Actors::DynamicPatternActor (class 0x04000422): turns each pattern table delivered on channel 24 into
// InitializePatternTableMacV1 events, one per pattern record, so the kernel side can load the patterns.
// It receives no events of its own. A query for an interface it does not answer gives 0xC00000BB.
//
// Pattern table (channel blob of type 4): the root holds a u32 record count and a reference to 18-byte
// records: u32 pattern id, 4 bytes not read, tag values (u16 count, reference to 12-byte items). The
// walk ends at the first record that does not lie inside the blob, or whose tag items or values do not.

#include <cstdint>

#include "Source/Core/Component/Interfaces.h"
#include "Source/Core/Component/QVComponent.h"
#include "Source/Engine/Enhancers/ChannelRegistration.h"

namespace Actors {

inline constexpr std::uint32_t kPatternChannel = 24;
inline constexpr std::uint32_t kInitializePatternTableEvent = 0x1080023D;
inline constexpr std::uint16_t kPatternTableNumberField = 497;
inline constexpr std::uint16_t kPatternIdField = 74;
inline constexpr std::uint16_t kPatternTagsField = 337;
// FieldPatternTableNumber::PATTERN_HANDLING
inline constexpr std::uint16_t kPatternHandling = 1;

class DynamicPatternActor final : public QVComponent<IEventReceiver, IChannelNotification> {
 public:
  explicit DynamicPatternActor(void* context) : QVComponent(context) {}
  ~DynamicPatternActor() override;

  // No out pointer: 0xC00000F0; a failing Initialize destroys the actor and returns its status.
  static NTSTATUS CreateInstance(void* context, IComponent** out);
  // Registers for channel 24 with the channel processor.
  NTSTATUS Initialize();

  NTSTATUS QueryInterface(std::uint32_t iid, void** out) override;
  NTSTATUS ProcessEvent(_EVENTBUS_CONTEXT*, IEvent*, std::uint32_t) override { return STATUS_SUCCESS; }
  NTSTATUS ProcessingChannelFile(IEventBus* bus, std::uint32_t channel, _CHANNEL_DATA_FILE_HEADER* file,
                                 std::uint64_t size) override;
  NTSTATUS ChannelUpToDate(IEventBus*, std::uint32_t, std::uint32_t) override { return STATUS_SUCCESS; }

  // The record's event; `begin`/`end` bound the blob its tag values must lie in.
  NTSTATUS CreateEvent(const std::uint8_t* record, const std::uint8_t* begin, const std::uint8_t* end, IEventBus* bus,
                       IEvent** event);

 private:
  Enhancer::ChannelRegistration registration_;
};

}  // namespace Actors
