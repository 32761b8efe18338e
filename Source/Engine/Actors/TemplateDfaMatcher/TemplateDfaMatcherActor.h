#pragma once
// Actors::TemplateDfaMatcherActor (class 0x04000442): matches chosen fields of routed events against a
// multimatch table of DFAs delivered on a channel, and throws one configured event per match result,
// then a summary event carrying the number of results.
//
// Configuration (at least 36 bytes): u32 version 1, u32 outbound event type, u32 (not read), u16 input
// count 1-12, reference to the u16 input field ids (none 0), u16 fields for the four result values and
// the match count, u32 channel.
//
// Locking as the template DFA enhancer's: one reader/writer lock alive as long as the object guards the
// configuration and the installed table; events are matched under the read lock and thrown after it is
// released; channel registration happens outside the lock.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "Source/Core/Component/Interfaces.h"
#include "Source/Core/Component/QVComponent.h"
#include "Source/Engine/Dfa/DfaBlob.h"
#include "Source/Engine/Dfa/DfaEngine.h"
#include "Source/Engine/Enhancers/ChannelRegistration.h"

namespace Actors {

inline constexpr std::uint32_t kMatcherMaxInputs = 12;

class TemplateDfaMatcherActor final : public QVComponent<IEventReceiver, IConfigurable2, IChannelNotification> {
 public:
  explicit TemplateDfaMatcherActor(void* context) : QVComponent(context) {}
  ~TemplateDfaMatcherActor() override;

  static NTSTATUS CreateInstance(void* context, IComponent** out);

  NTSTATUS PrepareSetConfiguration(const std::uint8_t* data, std::uint64_t size, void* context,
                                   IEventBus* bus) override;
  NTSTATUS SetConfiguration(const std::uint8_t*, std::uint64_t, void*) override { return STATUS_SUCCESS; }
  void CancelSetConfiguration() override { Undo(); }

  NTSTATUS ProcessingChannelFile(IEventBus* bus, std::uint32_t channel, _CHANNEL_DATA_FILE_HEADER* file,
                                 std::uint64_t size) override;
  NTSTATUS ChannelUpToDate(IEventBus*, std::uint32_t, std::uint32_t) override { return STATUS_SUCCESS; }

  NTSTATUS ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t parameter) override;

  // Step tables held for the installed table (tests).
  std::size_t StepTableCount() {
    std::shared_lock guard(lock_);
    return static_cast<std::size_t>(
        std::count_if(accels_.begin(), accels_.end(), [](const auto& a) { return a != nullptr; }));
  }

 private:
  struct Settings {
    std::uint32_t outboundType = 0;
    std::uint16_t inputCount = 0;
    std::uint16_t inputs[kMatcherMaxInputs] = {};
    std::uint16_t resultFields[4] = {};
    std::uint16_t countField = 0;
  };

  void Undo();
  NTSTATUS ConstructAndThrowOutboundEvent(IEventBus* bus, IEvent* source, const Settings& settings,
                                          const Dfa::MatchResultValues& values, std::uint32_t count);

  std::shared_mutex lock_;
  bool configured_ = false;  // guarded by lock_
  Settings settings_;        // guarded by lock_
  std::unique_ptr<std::uint8_t[]> blob_;
  Dfa::MultimatchTable table_;
  std::vector<std::unique_ptr<Dfa::DfaAccel>> accels_;  // per distinct DFA, when it has a step table
  std::vector<Dfa::DfaImage> dfas_;                     // per entry, with its table

  Enhancer::ChannelRegistration registration_;
};

}  // namespace Actors
