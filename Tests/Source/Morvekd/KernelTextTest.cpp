#include "Source/Morvekd/KernelExtension/KernelText.h"

#include <gtest/gtest.h>

#include "Source/Morvekd/KernelExtension/NotifyMessage.h"

namespace {

TEST(KernelText, UTF8IsValidatedWhole) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool valid;
  };
  const Case cases[] = {
      {{'a', 0, 0}, true},
      {{0xC3, 0xA9}, true},
      {{0xF0, 0x9F, 0x98, 0x80}, true},
      {{0xFF}, false},
      {{0xC3}, false},
      {{0xC0, 0x80}, false},              // overlong NUL
      {{0xED, 0xA0, 0x80}, false},        // surrogate
      {{0xF4, 0x90, 0x80, 0x80}, false},  // past U+10FFFF
      {{'a', 0xE2, 0x82}, false},         // cut at the end
  };
  for (const Case& c : cases) {
    auto text = KernelText::FromUTF8(c.bytes);
    EXPECT_EQ(text.has_value(), c.valid) << testing::PrintToString(c.bytes);
    if (text) {
      EXPECT_EQ(text->size(), c.bytes.size());
    }
  }
}

TEST(KernelText, UTF16LittleEndianKeepsZeroUnits) {
  const std::vector<std::uint8_t> pair = {0x3D, 0xD8, 0x00, 0xDE, 'A', 0, 0, 0};
  EXPECT_EQ(KernelText::FromUTF16LE(pair), std::optional<std::string>("\xF0\x9F\x98\x80"
                                                                      "A" +
                                                                      std::string(1, '\0')));
  EXPECT_EQ(KernelText::FromUTF16LE(std::vector<std::uint8_t>{0x00, 0xDC}), std::nullopt);
  EXPECT_EQ(KernelText::FromUTF16LE(std::vector<std::uint8_t>{0x00, 0xD8, 'A', 0}), std::nullopt);
  EXPECT_EQ(KernelText::FromUTF16LE(std::vector<std::uint8_t>{'A'}), std::nullopt);
}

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
