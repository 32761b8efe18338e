#include "Source/Core/Memory/Pool.h"
#include "Source/Core/ObjectUtils/DataExtensions.h"
#include "Source/Core/ObjectUtils/QVDAtomicInteger.h"
#include "Source/Core/ObjectUtils/UuidBridge.h"
#include "Source/Core/ObjectUtils/WideString.h"

#include "Tests/Source/Core/Strings/TestStrings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(QVDAtomicIntegerTest, ChangesReturnThePreviousValue) {
  auto counter = QVDAtomicInteger::init();
  EXPECT_EQ(counter->get(), 0);
  EXPECT_EQ(counter->increment(), 0);
  EXPECT_EQ(counter->get(), 1);
  EXPECT_EQ(counter->subtract(5), 1);
  EXPECT_EQ(counter->get(), -4);
  EXPECT_EQ(counter->add(10), -4);
  EXPECT_EQ(counter->decrement(), 6);
  counter->set(INT64_MAX);
  EXPECT_EQ(counter->get(), INT64_MAX);
}

TEST(QVDAtomicIntegerConcurrency, EveryIncrementSeesADistinctValue) {
  QVDAtomicInteger counter;
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<std::int64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) seen[t].push_back(counter.increment());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::int64_t> all;
  for (auto& s : seen) all.insert(s.begin(), s.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.rbegin(), kThreads * kEach - 1);
  EXPECT_EQ(counter.get(), kThreads * kEach);
}

TEST(WideStringTest, RoundTripKeepsAstralCharactersAndNul) {
  const std::string cases[] = {"", "plain", "caf\xC3\xA9 \xF0\x9F\x98\x80", std::string("a\0b", 3)};
  for (const std::string& text : cases) {
    UNICODE_STRING* wide = WideString::unicodeString(text);
    ASSERT_NE(wide, nullptr) << testing::PrintToString(text);
    std::optional<std::string> back = WideString::stringWithUnicodeString(*wide);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, text);
    FreePool(wide);
  }
  UNICODE_STRING* emoji = WideString::unicodeString("\xF0\x9F\x98\x80");
  ASSERT_NE(emoji, nullptr);
  EXPECT_EQ(TestStrings::Text(emoji), u"\xD83D\xDE00");  // a surrogate pair, no NUL counted
  FreePool(emoji);
  UNICODE_STRING* empty = WideString::unicodeString("");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->Length, 0);
  FreePool(empty);
}

TEST(WideStringTest, InvalidTextAndSizeLimit) {
  std::u16string lone = u"ok\xDC00";
  EXPECT_FALSE(WideString::stringWithUnicodeString(TestStrings::View(lone)).has_value());
  EXPECT_EQ(WideString::unicodeString("\xC3"), nullptr);
  EXPECT_EQ(WideString::unicodeString(std::string(16384, 'x')), nullptr);  // 32768 bytes
  UNICODE_STRING* largest = WideString::unicodeString(std::string(16383, 'x'));
  ASSERT_NE(largest, nullptr);
  EXPECT_EQ(largest->Length, 32766);
  FreePool(largest);
}

TEST(WideStringTest, WideStringFillsLengthAndBufferOnly) {
  UNICODE_STRING text{0, 1234, nullptr};
  ASSERT_TRUE(WideString::wideString("h\xC3\xA9", &text));
  EXPECT_EQ(text.Length, 4);
  EXPECT_EQ(text.MaximumLength, 1234);
  EXPECT_EQ(TestStrings::Text(text), u"h\u00E9");
  EXPECT_EQ(WideString::stringWithWideString(text), "h\xC3\xA9");
  FreePool(text.Buffer);
  UNICODE_STRING untouched{0, 0, nullptr};
  EXPECT_FALSE(WideString::wideString("\xFF", &untouched));
  EXPECT_EQ(untouched.Buffer, nullptr);
}

TEST(DataExtensionsTest, HexAndDigest) {
  EXPECT_EQ(DataExtensions::hexadecimalString({0x00, 0xAB}), "00ab");
  EXPECT_EQ(DataExtensions::hexadecimalString({}), "");
  EXPECT_EQ(DataExtensions::hexadecimalString(DataExtensions::sha256({'a', 'b', 'c'})),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(DataExtensions::sha256({}).size(), 32u);
}

TEST(UuidBridgeTest, GuidBytesAndUuidValues) {
  const GUID guid = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
  std::uint8_t bytes[16];
  std::memcpy(bytes, &guid, 16);
  UuidBytes uuid = UuidBridge::uuidWithWindowsGUIDBytes(bytes);
  EXPECT_EQ(uuid, GuidToUuidBytes(guid));
  EXPECT_EQ(uuid[0], 0x01);
  EXPECT_EQ(UuidBridge::windowsGUID(uuid), guid);
}

}  // namespace
