#pragma once
// Splits a routing sysctl's answer into its messages by each header's rtm_msglen. Splitting ends at the
// end of the bytes or at the first header that is short, declares length 0, or declares more bytes than
// are left (each logged at error).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

class RoutingMessages {
 public:
  explicit RoutingMessages(std::vector<std::uint8_t> buffer) : buffer_(std::move(buffer)) {}

  // The next message, valid while this object lives; none at the end or on bad data.
  std::optional<std::span<const std::uint8_t>> next();

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t offset_ = 0;
};
