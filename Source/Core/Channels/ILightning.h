#pragma once
// The channel processor's interface for channel versions (2200).

#include <cstdint>

#include "NtCompat/Status.h"
#include "Source/Core/Component/InterfaceIds.h"
#include "Source/Core/Component/Interfaces.h"

namespace Vuvazariv {

struct ILightning : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kLightning;  // 2200

  // Slot order as the interface defines it.
  virtual NTSTATUS GetAvailableChannelVersion(std::uint32_t channel, std::uint32_t* version) = 0;
  virtual NTSTATUS SetRequestedChannelVersion(std::uint32_t channel, std::uint32_t version) = 0;
  virtual NTSTATUS GetActiveChannelVersion(std::uint32_t channel, std::uint32_t* version) = 0;
  virtual NTSTATUS ActivateChannel(IEventBus* bus, std::uint32_t channel, std::uint32_t* versionReached) = 0;
};

}  // namespace Vuvazariv
