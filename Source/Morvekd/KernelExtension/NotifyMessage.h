#pragma once
// The message the kernel sends on the gateway's notification port, 568 bytes little-endian with the
// receive trailer: header (24), notificationType (4), messageType (4), ref (4), argument (512),
// argumentLength (4), sender (8), trailer (8).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

struct NotifyMessageLayout {
  static constexpr std::size_t kSize = 568;
  static constexpr std::size_t kMessageTypeOffset = 28;
  static constexpr std::size_t kArgumentOffset = 36;
  static constexpr std::size_t kArgumentSize = 512;
};

struct DecodedNotification {
  std::uint32_t messageType;
  std::optional<std::string> text;  // the whole 512-byte argument as UTF-8, or none when not valid
};

// Decodes a received message; nothing when it is shorter than the layout.
std::optional<DecodedNotification> DecodeNotifyMessage(std::span<const std::uint8_t> message);
