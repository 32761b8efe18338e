#include "Source/Core/Filters/DecisionRecords.h"

#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

namespace Filter {
namespace {

struct Registry {
  std::mutex lock;
  std::unordered_map<std::uint64_t, std::pair<std::uint8_t*, std::size_t>> records;
  std::uint64_t next = 1;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // lives for the process; never destroyed under a decider
  return *registry;
}

}  // namespace

std::uint64_t RegisterDecisionRecord(std::uint8_t* record, std::size_t length) {
  if (record == nullptr) return 0;
  Registry& r = TheRegistry();
  std::lock_guard guard(r.lock);
  const std::uint64_t handle = r.next++;
  try {
    r.records.emplace(handle, std::make_pair(record, length));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return handle;
}

void UnregisterDecisionRecord(std::uint64_t handle) {
  Registry& r = TheRegistry();
  std::lock_guard guard(r.lock);
  r.records.erase(handle);
}

bool WithDecisionRecord(std::uint64_t handle, const std::function<void(std::uint8_t*, std::size_t)>& decide) {
  Registry& r = TheRegistry();
  std::lock_guard guard(r.lock);
  const auto found = r.records.find(handle);
  if (found == r.records.end()) return false;
  decide(found->second.first, found->second.second);
  return true;
}

}  // namespace Filter
