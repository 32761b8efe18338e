#pragma once
// The process-wide components whose statistics the service reports, the cloud communication component
// and the bus bridge. They live in libraries beside this one, so the program points these slots at
// them: each slot gives the component's informationAndStatistics() text, or none while the component
// does not exist.

#include <functional>
#include <optional>
#include <string>

namespace Morvekd {

struct StatisticsSources {
  std::function<std::optional<std::string>()> cloudCommunication;
  std::function<std::optional<std::string>()> busBridge;
};

// Replaces the process's sources (at start-up, and in tests).
void SetStatisticsSources(StatisticsSources sources);
StatisticsSources CurrentStatisticsSources();

}  // namespace Morvekd
