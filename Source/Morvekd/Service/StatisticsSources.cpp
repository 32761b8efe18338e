#include "Source/Morvekd/Service/StatisticsSources.h"

#include <mutex>

namespace Morvekd {
namespace {

// Kept for the life of the process (never destroyed): service threads may read them until exit.
struct Slot {
  std::mutex mutex;
  StatisticsSources sources;
};
Slot& TheSlot() {
  static Slot* const slot = new Slot;
  return *slot;
}

}  // namespace

void SetStatisticsSources(StatisticsSources sources) {
  Slot& slot = TheSlot();
  std::lock_guard guard(slot.mutex);
  slot.sources = std::move(sources);
}

StatisticsSources CurrentStatisticsSources() {
  Slot& slot = TheSlot();
  std::lock_guard guard(slot.mutex);
  return slot.sources;
}

}  // namespace Morvekd
