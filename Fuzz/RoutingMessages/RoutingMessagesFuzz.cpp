// Routing sysctl answers (the platform's, or damaged) through the message splitter, the neighbour
// summary and the interface-statistics walk. Every message handed out must be a whole message of the
// input; every summary text must be whole entries.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "CoreUtils/QVMLogging.h"
#include "Source/Actors/NetworkAwareness/LocalNetwork.h"
#include "Source/Actors/NetworkAwareness/NetworkStatistics.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QVMLogging::setLoggingLevel(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  RoutingMessages messages(bytes);
  std::size_t offset = 0;
  while (auto message = messages.next()) {
    // A message is the next whole slice of the input.
    if (message->size() > size - offset) std::abort();
    if (!std::equal(message->begin(), message->end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset)))
      std::abort();
    const std::size_t declared = std::size_t{(*message)[0]} | std::size_t{(*message)[1]} << 8;
    if (message->empty() || message->size() != declared) std::abort();
    offset += message->size();
  }
  for (const auto& [index, text] : LocalNetwork::summary(RoutingMessages(bytes))) {
    std::size_t bars = 0;
    for (char c : text) bars += c == '|';
    if (text.empty() || text.back() != '|' || bars % 3 != 0) std::abort();
  }
  auto statistics = NetworkStatisticsManager::statistics(RoutingMessages(bytes), "en0", 1, 0);
  if (statistics && statistics->physicalAddress.size() > size) std::abort();
  return 0;
}
