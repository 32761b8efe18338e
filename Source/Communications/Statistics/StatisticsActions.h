#pragma once
// What the cloud channel reports to its statistics: event and acknowledgement activity, counted per
// minute, and connection activity, counted since the process started.

#include <cstdint>

namespace Communications {

struct EventAction {
  enum class Kind : std::uint8_t { sent, received, ignored, resent, droppedResendLimit, droppedFullMessageStore };

  Kind kind = Kind::ignored;
  std::uint32_t eventType = 0;  // of `sent` and `received`

  static constexpr EventAction sent(std::uint32_t eventType) { return {Kind::sent, eventType}; }
  static constexpr EventAction received(std::uint32_t eventType) { return {Kind::received, eventType}; }
  static constexpr EventAction ignored() { return {Kind::ignored, 0}; }
  static constexpr EventAction resent() { return {Kind::resent, 0}; }
  static constexpr EventAction droppedResendLimit() { return {Kind::droppedResendLimit, 0}; }
  static constexpr EventAction droppedFullMessageStore() { return {Kind::droppedFullMessageStore, 0}; }
};

enum class AcknowledgementAction : std::uint8_t {
  sent,
  received,
  ignored,
  resent,
  droppedResendLimit,
  droppedFullMessageStore,
};

enum class CloudAction : std::uint8_t { connecting, connected, connectFailure, timeout, malformedMessage, error };

}  // namespace Communications
