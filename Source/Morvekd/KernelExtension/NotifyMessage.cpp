#include "Source/Morvekd/KernelExtension/NotifyMessage.h"

#include <cstring>

#include "Source/utils/FixedArray.h"

std::optional<DecodedNotification> DecodeNotifyMessage(std::span<const std::uint8_t> message) {
  if (message.size() < NotifyMessageLayout::kArgumentOffset + NotifyMessageLayout::kArgumentSize) return std::nullopt;
  DecodedNotification decoded{};
  std::memcpy(&decoded.messageType, message.data() + NotifyMessageLayout::kMessageTypeOffset, 4);
  FixedArray512<std::uint8_t> argument;
  static_assert(sizeof argument == NotifyMessageLayout::kArgumentSize);
  std::memcpy(&argument, message.data() + NotifyMessageLayout::kArgumentOffset, sizeof argument);
  decoded.text = StringFromFixedArray(argument, StringEncoding::utf8);
  return decoded;
}
