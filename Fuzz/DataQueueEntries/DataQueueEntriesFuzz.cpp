// Two ways in. First byte even: the rest is a queue memory image written by a faulty or hostile peer;
// the reader must stay inside it and never loop without progress. First byte odd: the rest is a script
// of enqueues and dequeues on a small queue, checked entry by entry against a model.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "Platform/KernelClient/DataQueue.h"

namespace {

using namespace Platform::KernelClient;

void ReadImage(const std::uint8_t* data, std::size_t size) {
  if (size < DATA_QUEUE_MEMORY_HEADER_SIZE) return;
  // An aligned copy of exactly the input's length, so any read past it is caught.
  std::vector<std::uint32_t> words((size + 3) / 4);
  auto* bytes = reinterpret_cast<std::uint8_t*>(words.data());
  std::memcpy(bytes, data, size);
  auto* queue = reinterpret_cast<IODataQueueMemory*>(bytes);
  std::vector<std::uint8_t> buffer(256);
  for (int turn = 0; turn < 1024; ++turn) {
    IODataQueueEntry* entry = DataQueuePeek(queue, size);
    if (entry != nullptr) {
      const auto offset = reinterpret_cast<std::uint8_t*>(entry) - bytes;
      if (offset < DATA_QUEUE_MEMORY_HEADER_SIZE || offset + DataQueueEntrySpan(entry->size) > size) std::abort();
    }
    auto length = static_cast<std::uint32_t>(buffer.size());
    const kern_return_t result = DataQueueDequeue(queue, size, buffer.data(), &length);
    if (result == kIOReturnNoSpace) {
      if (length <= buffer.size()) std::abort();
      DataQueueDequeue(queue, size, nullptr, nullptr);
    } else if (result == kIOReturnSuccess) {
      if (length > buffer.size()) std::abort();
    } else {
      return;  // empty or corrupt: nothing more to read
    }
  }
}

void RunScript(const std::uint8_t* data, std::size_t size) {
  const std::uint32_t queueSize = 4 * (1 + (size > 0 ? data[0] % 64 : 0));
  std::vector<std::uint32_t> words((queueSize + DATA_QUEUE_MEMORY_HEADER_SIZE) / 4);
  const std::size_t memorySize = words.size() * 4;
  DataQueueInitialize(words.data(), memorySize);
  auto* queue = reinterpret_cast<IODataQueueMemory*>(words.data());
  std::deque<std::vector<std::uint8_t>> model;
  std::vector<std::uint8_t> buffer(512);
  std::uint8_t seed = 0;
  for (std::size_t i = 1; i < size; ++i) {
    const std::uint8_t op = data[i];
    if (op & 1) {
      std::vector<std::uint8_t> entry(op >> 2);
      for (auto& b : entry) b = seed++;
      const bool wasEmpty = model.empty();
      const auto result = DataQueueEnqueue(queue, memorySize, entry.data(), static_cast<std::uint32_t>(entry.size()));
      if (result.status == kIOReturnSuccess) {
        if (result.becameNonEmpty != wasEmpty) std::abort();
        model.push_back(std::move(entry));
      } else if (result.status != kIOReturnOverrun && result.status != kIOReturnBadArgument) {
        std::abort();
      }
    } else {
      auto length = static_cast<std::uint32_t>(buffer.size());
      const kern_return_t result = DataQueueDequeue(queue, memorySize, buffer.data(), &length);
      if (model.empty()) {
        if (result != kIOReturnUnderrun) std::abort();
        continue;
      }
      if (result != kIOReturnSuccess || length != model.front().size() ||
          (length != 0 && std::memcmp(buffer.data(), model.front().data(), length) != 0)) {
        std::abort();
      }
      model.pop_front();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    ReadImage(data + 1, size - 1);
  } else {
    RunScript(data + 1, size - 1);
  }
  return 0;
}
