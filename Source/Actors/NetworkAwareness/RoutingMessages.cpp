#include "Source/Actors/NetworkAwareness/RoutingMessages.h"

#include <string>

#include "CoreUtils/Log.h"
#include "Platform/Sysctl/RouteRecords.h"
#include "Source/utils/Data.h"

std::optional<std::span<const std::uint8_t>> RoutingMessages::next() {
  const std::span<const std::uint8_t> rest = std::span<const std::uint8_t>(buffer_).subspan(offset_);
  if (rest.empty()) return std::nullopt;
  const auto header = Data::value<Platform::Sysctl::Route::rt_msghdr>(rest);
  if (!header) {
    Log::error([&] { return "Failed to deserialize rt_msghdr: " + header.error().description(); });
    offset_ = buffer_.size();
    return std::nullopt;
  }
  const std::size_t length = header->rtm_msglen;
  if (length == 0) {
    Log::error([&] { return "Unexpected length for rtm_msglen: " + std::to_string(length); });
    offset_ = buffer_.size();
    return std::nullopt;
  }
  if (length > rest.size()) {
    Log::error([&] {
      return "Invalid data. Length=" + std::to_string(length) + " Remaining Buffer=" + std::to_string(rest.size());
    });
    offset_ = buffer_.size();
    return std::nullopt;
  }
  offset_ += length;
  return rest.first(length);
}
