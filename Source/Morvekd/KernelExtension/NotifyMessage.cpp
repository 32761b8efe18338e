#include "Source/Morvekd/KernelExtension/NotifyMessage.h"

#include <cstring>

#include "Source/Morvekd/KernelExtension/KernelText.h"

std::optional<DecodedNotification> DecodeNotifyMessage(std::span<const std::uint8_t> message) {
  if (message.size() < NotifyMessageLayout::kArgumentOffset + NotifyMessageLayout::kArgumentSize) return std::nullopt;
  DecodedNotification decoded{};
  std::memcpy(&decoded.messageType, message.data() + NotifyMessageLayout::kMessageTypeOffset, 4);
  decoded.text =
      KernelText::FromUTF8(message.subspan(NotifyMessageLayout::kArgumentOffset, NotifyMessageLayout::kArgumentSize));
  return decoded;
}
