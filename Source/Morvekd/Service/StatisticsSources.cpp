#include "Source/Morvekd/Service/StatisticsSources.h"

#include <mutex>

namespace Morvekd {
namespace {

std::mutex gMutex;
StatisticsSources gSources;

}  // namespace

void SetStatisticsSources(StatisticsSources sources) {
  std::lock_guard guard(gMutex);
  gSources = std::move(sources);
}

StatisticsSources CurrentStatisticsSources() {
  std::lock_guard guard(gMutex);
  return gSources;
}

}  // namespace Morvekd
