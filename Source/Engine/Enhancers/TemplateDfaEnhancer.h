#pragma once
// Enhancer::TemplateDfaEnhancer (class 0x080003EF): runs a string DFA, delivered as a channel blob of
// type 5, over a configured list of event fields and writes its 64-bit match result, split in three, to
// the same event: bits 0-31, 32-39 and 40-63 (all 0 without a match or before a DFA arrives).
//
// Configuration (at least 24 bytes): u32 version 1, u16 input count 1-12, reference to the u16 input
// field ids (none 0), u16 output fields A, B and C, u32 channel.
//
// Locking: one reader/writer lock, alive as long as the object, guards the configuration values and
// the installed DFA; events run the DFA under the read lock, a new channel file is installed under the
// write lock (fix-up and validation happen before). Registration and unregistration with the channel
// processor happen outside the lock: the processor may call back while either is running.

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "Source/Core/Component/Interfaces.h"
#include "Source/Engine/Dfa/DfaBlob.h"
#include "Source/Engine/Dfa/DfaEngine.h"
#include "Source/Engine/Enhancers/ChannelRegistration.h"
#include "Source/Engine/Enhancers/EnhancerComponent.h"

namespace Enhancer {

inline constexpr std::uint32_t kTemplateMaxInputs = 12;

class TemplateDfaEnhancer final : public EnhancerComponent<IEventReceiver, IConfigurable2, IChannelNotification> {
 public:
  explicit TemplateDfaEnhancer(void* context) : EnhancerComponent(context) {}
  ~TemplateDfaEnhancer() override;

  NTSTATUS PrepareSetConfiguration(const std::uint8_t* data, std::uint64_t size, void* context,
                                   IEventBus* bus) override;
  NTSTATUS SetConfiguration(const std::uint8_t*, std::uint64_t, void*) override { return STATUS_SUCCESS; }
  void CancelSetConfiguration() override { Undo(); }

  NTSTATUS ProcessingChannelFile(IEventBus* bus, std::uint32_t channel, _CHANNEL_DATA_FILE_HEADER* file,
                                 std::uint64_t size) override;
  NTSTATUS ChannelUpToDate(IEventBus*, std::uint32_t, std::uint32_t) override { return STATUS_SUCCESS; }

  NTSTATUS ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t parameter) override;

 private:
  // Removes the registration and the configuration (not the installed DFA).
  void Undo();

  std::shared_mutex lock_;
  bool configured_ = false;  // guarded by lock_
  std::uint16_t inputCount_ = 0;
  std::uint16_t inputs_[kTemplateMaxInputs] = {};
  std::uint16_t fieldA_ = 0, fieldB_ = 0, fieldC_ = 0;
  std::unique_ptr<std::uint8_t[]> blob_;  // the installed copy; guarded by lock_
  std::unique_ptr<Dfa::DfaAccel> accel_;  // its step table, when it has one
  Dfa::DfaImage dfa_;

  // Changed only by prepare, cancel and destruction (never during a channel callback).
  ChannelRegistration registration_;
};

}  // namespace Enhancer
