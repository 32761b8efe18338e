#include "Source/Morvekd/Service/MorvekService.h"

#include "Source/Morvekd/Service/StatisticsSources.h"

namespace Morvekd {

void MorvekService::statisticsWithReply(const std::function<void(std::string)>& reply) {
  const StatisticsSources sources = CurrentStatisticsSources();
  const std::optional<std::string> cloud = sources.cloudCommunication ? sources.cloudCommunication() : std::nullopt;
  if (!cloud) {
    reply(std::string(kNoCloudCommunication));
    return;
  }
  const std::optional<std::string> bridge = sources.busBridge ? sources.busBridge() : std::nullopt;
  if (!bridge) {
    reply(std::string(kNoBusBridge));
    return;
  }
  reply(*cloud + "\n" + *bridge);
}

bool MorvekService::Call(std::string_view selector, const std::function<void(std::string)>& reply) {
  if (selector != kStatisticsSelector) return false;
  statisticsWithReply(reply);
  return true;
}

}  // namespace Morvekd
