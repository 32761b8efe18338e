#pragma once
// The daemon's statistics service: its name, its one call, and the protocol its exported object answers.

#include <functional>
#include <string>
#include <string_view>

namespace Morvekd {

inline constexpr std::string_view kMorvekServiceName = "com.quorvantine.morvekd.Service";
inline constexpr std::string_view kStatisticsSelector = "statisticsWithReply:";

class MorvekServiceProtocol {
 public:
  virtual ~MorvekServiceProtocol() = default;
  // Calls `reply` exactly once, before returning.
  virtual void statisticsWithReply(const std::function<void(std::string)>& reply) = 0;
};

}  // namespace Morvekd
