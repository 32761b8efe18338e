#pragma once
// The counters of one network interface, by name, from the routing sysctl's interface record. The
// interface's "luid" is the first run of digits in its name (en0 -> 0, utun12 -> 12).

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "Source/Actors/NetworkAwareness/RoutingMessages.h"
#include "Source/utils/NSError.h"

struct NetworkStatistics {
  std::string name;
  std::uint32_t index = 0;
  std::uint64_t luid = 0;
  std::uint8_t type = 0;
  std::uint32_t mtu = 0;
  std::uint32_t packetsIn = 0, packetsOut = 0, multicastIn = 0, multicastOut = 0, ucastIn = 0, ucastOut = 0;
  std::uint32_t octetIn = 0, octetOut = 0, errorIn = 0, errorOut = 0, discardIn = 0, unknownIn = 0;
  std::vector<std::uint8_t> physicalAddress;

  bool operator==(const NetworkStatistics&) const = default;
  std::string debugDescription() const;
};

class NetworkStatisticsManager {
 public:
  enum class Error { interfaceNotFound, invalidInterfaceName, luidNotFound, invalidDataFromSysctl };
  // One of the cases, or the sysctl's POSIX error.
  using Failure = std::variant<Error, NSError>;

  static std::expected<NetworkStatistics, Failure> statistics(const std::string& name);
  static std::expected<std::uint64_t, Error> luid(const std::string& name);
  // The first interface record of `messages` that reads whole gives the statistics, with the name,
  // index and luid given.
  static std::expected<NetworkStatistics, Error> statistics(RoutingMessages messages, const std::string& name,
                                                            std::uint32_t index, std::uint64_t luid);
};
