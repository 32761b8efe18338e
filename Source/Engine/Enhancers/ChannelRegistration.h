#pragma once
// What the channel-fed components share: their registration with the channel processor for one channel
// (removed on Reset and on destruction), and the private copy of a delivered channel file that their
// loaders fix up in place.

#include <cstdint>
#include <memory>

#include "NtCompat/Status.h"
#include "Source/Core/Component/Interfaces.h"

namespace Enhancer {

class ChannelRegistration {
 public:
  ChannelRegistration() = default;
  ChannelRegistration(const ChannelRegistration&) = delete;
  ChannelRegistration& operator=(const ChannelRegistration&) = delete;
  ~ChannelRegistration() { Reset(); }

  // Obtains the channel processor in `context` and registers `receiver` for `channel`; on failure
  // nothing stays registered. Must not be called while holding a lock the receiver's callbacks take.
  NTSTATUS Register(void* context, std::uint32_t channel, IChannelNotification* receiver);
  // Unregisters (waiting for a callback under way) and releases the processor.
  void Reset();

 private:
  IChannelNotificationRegistration* registration_ = nullptr;
  void* handle_ = nullptr;
};

// A writable copy of a channel file; null for an empty file or without memory.
std::unique_ptr<std::uint8_t[]> CopyChannelFile(const void* file, std::uint64_t size);

}  // namespace Enhancer
