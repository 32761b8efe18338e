#include "Source/Core/Statistics/LossCounter.h"

#include <algorithm>
#include <mutex>

#include "CoreUtils/QVMLogging.h"

namespace Statistics {
namespace {

// Counters register during static initialisation, in whatever order the libraries' files run; the
// list is built on first use so it exists before the first counter needs it.
struct Registry {
  std::mutex lock;
  std::vector<const LossCounter*> counters;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // never destroyed: counters of other files outlive exit's order
  return *registry;
}

}  // namespace

LossCounter::LossCounter(const char* row) : row_(row) {
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  registry.counters.push_back(this);
}

std::vector<LossRow> LossRows() {
  std::vector<LossRow> rows;
  {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    rows.reserve(registry.counters.size() + 1);
    for (const LossCounter* counter : registry.counters) rows.push_back({counter->Row(), counter->Value()});
  }
  // The logging library lies below this layer and cannot hold a counter; it counts its own drops.
  rows.push_back({"Log Lines Dropped", QVMLogging::droppedMessages()});
  std::sort(rows.begin(), rows.end(), [](const LossRow& a, const LossRow& b) { return a.row < b.row; });
  return rows;
}

}  // namespace Statistics
