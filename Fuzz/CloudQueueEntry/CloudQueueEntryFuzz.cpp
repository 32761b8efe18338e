// One entry of the kernel's cloud queues, as the kernel connection reads it: a short entry has no
// event type; a longer one splits into type and payload inside the entry, and building the entry again
// from the two gives back the same bytes.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Source/Communications/KernelConnection/CloudQueueEntry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace Entry = Communications::CloudQueueEntry;
  const std::vector<std::uint8_t> bytes(data, data + size);
  const auto parsed = Entry::Parse(bytes);
  if (parsed.has_value() != (size >= Entry::kTypeSize)) std::abort();
  if (!parsed) return 0;
  if (parsed->payload.data() != bytes.data() + Entry::kTypeSize || parsed->payload.size() != size - Entry::kTypeSize) {
    std::abort();
  }
  if (Entry::Build(parsed->eventType, parsed->payload) != bytes) std::abort();
  return 0;
}
