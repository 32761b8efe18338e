#include "Source/Morvekd/KernelExtension/NotifyMessage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(NotifyMessage, ShortMessageIsNotDecoded) {
  std::vector<std::uint8_t> message(NotifyMessageLayout::kArgumentOffset + NotifyMessageLayout::kArgumentSize - 1, 0);
  EXPECT_FALSE(DecodeNotifyMessage(message));
  message.push_back(0);
  message[NotifyMessageLayout::kMessageTypeOffset] = 3;
  auto decoded = DecodeNotifyMessage(message);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->messageType, 3u);
  EXPECT_EQ(decoded->text, std::string(512, '\0'));
}

}  // namespace
