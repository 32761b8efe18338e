#include "Source/Core/Filters/BlockingContexts.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

namespace Filter {

namespace {

struct Registry {
  std::mutex lock;
  std::unordered_map<std::uint64_t, std::uint32_t> classIds;
  std::uint64_t next = 1;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // lives for the process; never destroyed under a reader
  return *registry;
}

}  // namespace

std::uint32_t BlockingClassIdOfRecord(const std::uint8_t* record, std::size_t length) {
  if (record == nullptr || length < 4) return 0;
  std::uint16_t size;
  std::memcpy(&size, record + 2, sizeof size);
  if (record[0] != kBlockingContextKind || record[1] != kBlockingContextVersion || size < kBlockingContextMinimumSize ||
      length < size) {
    return 0;
  }
  std::uint32_t classId;
  std::memcpy(&classId, record + 24, sizeof classId);
  return classId;
}

std::uint64_t RegisterBlockingContext(const std::uint8_t* record, std::size_t length) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  const std::uint64_t handle = r.next++;
  try {
    r.classIds[handle] = BlockingClassIdOfRecord(record, length);
  } catch (const std::exception&) {
    return 0;
  }
  return handle;
}

void UnregisterBlockingContext(std::uint64_t handle) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.classIds.erase(handle);
}

std::uint32_t BlockingClassIdOfHandle(std::uint64_t handle) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.classIds.find(handle);
  return it != r.classIds.end() ? it->second : 0;
}

}  // namespace Filter
