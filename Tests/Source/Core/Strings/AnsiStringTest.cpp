#include "Source/Core/Strings/AnsiString.h"
#include "Source/Core/Strings/UnicodeString.h"

#include "Tests/Source/Core/Strings/TestStrings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

STRING Ansi(const std::string& s) {
  return STRING{static_cast<std::uint16_t>(s.size()), static_cast<std::uint16_t>(s.size()),
                const_cast<char*>(s.data())};
}

TEST(AnsiStringTest, FoldingMapsLowercaseAndDelToZero) {
  EXPECT_EQ(RtlUpperChar('a'), 'A');
  EXPECT_EQ(RtlUpperChar('z'), 'Z');
  EXPECT_EQ(RtlUpperChar('{'), '{');
  EXPECT_EQ(RtlUpperChar(0x7F), 0);
  EXPECT_EQ(RtlUpperChar(static_cast<char>(0xE9)), static_cast<char>(0xE9));
  std::string a = "Hello", b = "hELLO", c = "Help";
  STRING x = Ansi(a), y = Ansi(b), z = Ansi(c);
  EXPECT_TRUE(RtlEqualString(&x, &y, true));
  EXPECT_FALSE(RtlEqualString(&x, &y, false));
  EXPECT_LT(RtlCompareString(&x, &z, false), 0);
  // DEL and NUL compare equal when case is ignored.
  std::string del("a\x7F", 2), nul("a\0", 2);
  STRING d = Ansi(del), n = Ansi(nul);
  EXPECT_TRUE(RtlEqualString(&d, &n, true));
}

TEST(AnsiStringTest, InitCopyAppend) {
  STRING s{};
  RtlInitAnsiString(&s, "abc");
  EXPECT_EQ(s.Length, 3);
  EXPECT_EQ(s.MaximumLength, 4);
  char buffer[5] = "####";
  STRING target{0, 4, buffer};
  std::string longer = "abcdef";
  STRING source = Ansi(longer);
  RtlCopyString(&target, &source);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(target.Length, 4);
  target.Length = 2;
  std::string two = "xyz";
  STRING more = Ansi(two);
  EXPECT_EQ(RtlAppendStringToString(&target, &more), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(target.Length, 2);
}

TEST(AnsiStringTest, ToUnicodeDecodesUtf8AndChecksSizes) {
  std::string utf8 = "caf\xC3\xA9 \xF0\x9F\x98\x80";
  STRING source = Ansi(utf8);
  UNICODE_STRING wide{};
  ASSERT_EQ(RtlAnsiStringToUnicodeString(&wide, &source, true), STATUS_SUCCESS);
  EXPECT_EQ(TestStrings::Text(wide), u"caf\u00E9 \U0001F600");
  EXPECT_EQ(wide.Buffer[wide.Length / 2], u'\0');
  RtlFreeUnicodeString(&wide);

  TestStrings::Target small(8);
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&small.string, &source, false), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(small.string.Length, 0);

  std::string huge(32767, 'a');
  STRING tooLong = Ansi(huge);
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&wide, &tooLong, true), STATUS_INVALID_PARAMETER_2);
  std::string bad = "\xC0\x80";
  STRING malformed = Ansi(bad);
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&wide, &malformed, true), STATUS_UNSUCCESSFUL);
}

}  // namespace
