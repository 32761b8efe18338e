#include "Source/Communications/Session/AgentSessionEvents.h"

#include "Events/Typed/EventClasses.h"
#include "Source/Core/Configuration/QVAgentConfiguration.h"
#include "Source/Events/ObjectLayer/QVFEventBus.h"
#include "Source/Events/Values/QVNumbers.h"
#include "Source/Morvekd/KernelExtension/KernelExtension.h"
#include "Source/utils/Win32Filetime.h"

namespace Communications {
namespace {

std::int64_t FiletimeOf(std::chrono::system_clock::time_point date) {
  const auto filetime = Win32Filetime::initWithDate(date);
  return filetime ? filetime->largeInt() : 0;
}

std::shared_ptr<QVUInt32Number> U32(std::uint32_t value) { return QVUInt32Number::numberWithValue(value); }

class BusEvents final : public AgentSessionEvents {
 public:
  void throwConnectEvent(const AgentConnectFigures& figures) override {
    // A failed containment query reports "not contained"; the event goes out all the same.
    const auto contained = KernelExtension::shared()->containmentState();
    Throw(MakeAgentConnectEvent(figures, contained.value_or(false)));
  }
  void throwDisconnectEvent() override { Throw(MakeAgentDisconnectEvent()); }

 private:
  static void Throw(const std::shared_ptr<QVEvent>& event) {
    auto bus = QVFEventBus::shared();
    if (bus == nullptr || event == nullptr) return;
    bus->throwEvent(event);
  }
};

}  // namespace

std::shared_ptr<AgentSessionEvents> AgentSessionEvents::onEventBus() { return std::make_shared<BusEvents>(); }

std::shared_ptr<QVEvent> MakeAgentConnectEvent(const AgentConnectFigures& figures, bool contained) {
  const QVAgentConfiguration& configuration = QVAgentConfiguration::shared();
  const std::int64_t connectTime =
      figures.connectTime ? FiletimeOf(*figures.connectTime) : Win32Filetime::now().largeInt();
  const std::int64_t previousConnectTime = figures.previousConnectTime ? FiletimeOf(*figures.previousConnectTime) : 0;
  return QVEventAgentConnectMacV4::initWithConfigurationVersion({
      .configurationVersion = U32(configuration.version()),
      .configIDBase = U32(configuration.baseID()),
      .configIDBuild = U32(configuration.buildID()),
      .configIDPlatform = U32(configuration.platformID()),
      .connectTime = QVInt64Number::numberWithValue(connectTime),
      .previousConnectTime = QVInt64Number::numberWithValue(previousConnectTime),
      .failedConnectCount = U32(figures.failedConnectCount),
      .connectType = U32(1),
      .networkContainmentState = QVUInt8Number::numberWithValue(contained ? 1 : 0),
      .provisionState = QVUInt8Number::numberWithValue(0),
      .universalFields = nullptr,
  });
}

std::shared_ptr<QVEvent> MakeAgentDisconnectEvent() {
  const QVAgentConfiguration& configuration = QVAgentConfiguration::shared();
  return QVEventAgentDisconnectMacV1::initWithConfigurationVersion({
      .configurationVersion = U32(configuration.version()),
      .configIDBase = U32(configuration.baseID()),
      .configIDBuild = U32(configuration.buildID()),
      .configIDPlatform = U32(configuration.platformID()),
      .universalFields = nullptr,
  });
}

}  // namespace Communications
