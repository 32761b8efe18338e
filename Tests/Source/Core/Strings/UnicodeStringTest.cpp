#include "Source/Core/Strings/AnsiString.h"
#include "Source/Core/Strings/UnicodeString.h"

#include "Tests/Source/Core/Strings/TestStrings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using TestStrings::Target;
using TestStrings::Text;
using TestStrings::View;

TEST(UnicodeStringTest, InitCountsUnitsAndNullGivesEmpty) {
  UNICODE_STRING s{};
  RtlInitUnicodeString(&s, u"abc");
  EXPECT_EQ(s.Length, 6);
  EXPECT_EQ(s.MaximumLength, 8);
  RtlInitUnicodeString(&s, nullptr);
  EXPECT_EQ(s.Length, 0);
  EXPECT_EQ(s.Buffer, nullptr);

  std::u16string huge(0x8000, u'x');
  RtlInitUnicodeString(&s, huge.c_str());
  EXPECT_EQ(s.Length, 0xFFFC);
  EXPECT_EQ(RtlInitUnicodeStringEx(&s, huge.c_str()), STATUS_NAME_TOO_LONG);
}

TEST(UnicodeStringTest, CopyAndAppendRespectCapacity) {
  std::u16string source = u"abcdef";
  UNICODE_STRING view = View(source);
  Target small(8);
  RtlCopyUnicodeString(&small.string, &view);
  EXPECT_EQ(small.text(), u"abcd");  // cut at capacity, no room for a NUL
  Target roomy(16);
  RtlCopyUnicodeString(&roomy.string, &view);
  EXPECT_EQ(roomy.text(), u"abcdef");
  EXPECT_EQ(roomy.storage[6], u'\0');
  RtlCopyUnicodeString(&roomy.string, nullptr);
  EXPECT_EQ(roomy.string.Length, 0);

  Target t(10);
  EXPECT_EQ(RtlAppendUnicodeToString(&t.string, u"abc"), STATUS_SUCCESS);
  EXPECT_EQ(RtlAppendUnicodeToString(&t.string, u"de"), STATUS_SUCCESS);
  EXPECT_EQ(t.text(), u"abcde");
  EXPECT_EQ(RtlAppendUnicodeToString(&t.string, u"f"), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(RtlAppendUnicodeStringToString(&t.string, &view), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(t.text(), u"abcde");
}

TEST(UnicodeStringTest, DuplicateFlags) {
  std::u16string text = u"xy";
  UNICODE_STRING source = View(text);
  UNICODE_STRING empty{0, 0, nullptr};
  UNICODE_STRING copy{};
  EXPECT_EQ(RtlDuplicateUnicodeString(2, &source, &copy), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RtlDuplicateUnicodeString(4, &source, &copy), STATUS_INVALID_PARAMETER);

  ASSERT_EQ(RtlDuplicateUnicodeString(1, &source, &copy), STATUS_SUCCESS);
  EXPECT_EQ(Text(copy), u"xy");
  EXPECT_EQ(copy.MaximumLength, 6);
  EXPECT_EQ(copy.Buffer[2], u'\0');
  EXPECT_NE(copy.Buffer, source.Buffer);
  RtlFreeUnicodeString(&copy);
  EXPECT_EQ(copy.Buffer, nullptr);

  ASSERT_EQ(RtlDuplicateUnicodeString(0, &empty, &copy), STATUS_SUCCESS);
  EXPECT_EQ(copy.Buffer, nullptr);
  ASSERT_EQ(RtlDuplicateUnicodeString(3, &empty, &copy), STATUS_SUCCESS);
  ASSERT_NE(copy.Buffer, nullptr);
  EXPECT_EQ(copy.Buffer[0], u'\0');
  RtlFreeUnicodeString(&copy);

  std::u16string longest(0x7FFF, u'z');
  UNICODE_STRING big = View(longest);
  EXPECT_EQ(RtlDuplicateUnicodeString(1, &big, &copy), STATUS_NAME_TOO_LONG);
}

TEST(UnicodeStringTest, Validate) {
  char16_t buffer[4] = {};
  struct Case {
    UNICODE_STRING s;
    NTSTATUS expected;
  } cases[] = {
      {{4, 8, buffer}, STATUS_SUCCESS},           {{0, 0, nullptr}, STATUS_SUCCESS},
      {{3, 8, buffer}, STATUS_INVALID_PARAMETER}, {{4, 7, buffer}, STATUS_INVALID_PARAMETER},
      {{8, 4, buffer}, STATUS_INVALID_PARAMETER}, {{2, 4, nullptr}, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) EXPECT_EQ(RtlValidateUnicodeString(0, &c.s), c.expected);
  EXPECT_EQ(RtlValidateUnicodeString(0, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(RtlValidateUnicodeString(1, &cases[0].s), STATUS_INVALID_PARAMETER);
}

TEST(UnicodeStringTest, CaseInsensitiveComparisonFoldsOnlyAsciiLetters) {
  struct Case {
    std::u16string a, b;
    bool equalIgnoringCase;
  } cases[] = {
      {u"Hello", u"hELLO", true},
      {u"\u00E9t\u00E9", u"\u00C9T\u00C9", false},  // accented letters never fold
      {u"[", u"{", false},                          // neighbours of the letter ranges
      {u"abc", u"abcd", false},
  };
  for (const auto& c : cases) {
    UNICODE_STRING a = View(c.a), b = View(c.b);
    EXPECT_EQ(RtlCompareUnicodeString(&a, &b, true) == 0, c.equalIgnoringCase) << testing::PrintToString(c.a);
    EXPECT_EQ(RtlEqualUnicodeString(&a, &b, true), c.equalIgnoringCase);
    EXPECT_EQ(RtlEqualUnicodeString(&a, &b, false), c.a == c.b);
  }
  std::u16string x = u"abc", y = u"abd", z = u"ab";
  UNICODE_STRING a = View(x), b = View(y), c = View(z);
  EXPECT_LT(RtlCompareUnicodeString(&a, &b, false), 0);
  EXPECT_GT(RtlCompareUnicodeString(&a, &c, false), 0);
  EXPECT_TRUE(RtlPrefixUnicodeString(&c, &a, false));
  EXPECT_FALSE(RtlPrefixUnicodeString(&a, &c, false));
  EXPECT_EQ(RtlUpcaseUnicodeChar(u'\u00E9'), u'\u00E9');
  EXPECT_EQ(RtlDowncaseUnicodeChar(u'Q'), u'q');
}

TEST(UnicodeStringTest, IntegerToText) {
  struct Case {
    std::uint64_t value;
    std::uint32_t base;
    std::size_t capacity;
    NTSTATUS status;
    std::u16string text;
  } cases[] = {
      {0, 0, 16, STATUS_SUCCESS, u"0"},          {4294967295u, 10, 24, STATUS_SUCCESS, u"4294967295"},
      {0xBEEF, 16, 16, STATUS_SUCCESS, u"BEEF"}, {12345, 10, 8, STATUS_BUFFER_OVERFLOW, u""},
      {12345, 10, 10, STATUS_SUCCESS, u"12345"},  // fits exactly, without a NUL
      {7, 8, 16, STATUS_INVALID_PARAMETER, u""},
  };
  for (const auto& c : cases) {
    Target t(c.capacity);
    EXPECT_EQ(RtlInt64ToUnicodeString(c.value, c.base, &t.string), c.status) << c.value;
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(t.text(), c.text);
    }
  }
  Target t(40);
  ASSERT_EQ(RtlInt64ToUnicodeString(18446744073709551615ull, 10, &t.string), STATUS_SUCCESS);
  EXPECT_EQ(t.text(), u"18446744073709551615");
  UNICODE_STRING noBuffer{0, 10, nullptr};
  EXPECT_EQ(RtlIntegerToUnicodeString(1, 10, &noBuffer), STATUS_INVALID_ADDRESS);
}

TEST(UnicodeStringTest, TextToInteger) {
  struct Case {
    std::u16string text;
    std::uint32_t base;
    std::int32_t value;
  } cases[] = {
      {u" -0x1A", 0, -26}, {u"12z", 10, 12}, {u"0b101", 0, 5}, {u"0o17", 0, 15}, {u"ff", 16, 255}, {u"0x1A", 10, 0},
      {u"\t+42", 0, 42},   {u"", 0, 0},      {u"777", 8, 511}, {u"102", 2, 2},   {u"0X1A", 0, 0},  // the prefix is
                                                                                                   // lower case only
  };
  for (const auto& c : cases) {
    UNICODE_STRING s = View(c.text);
    std::uint32_t value = 99;
    ASSERT_EQ(RtlUnicodeStringToInteger(&s, c.base, &value), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<std::int32_t>(value), c.value) << testing::PrintToString(c.text);
  }
  std::u16string text = u"1";
  UNICODE_STRING s = View(text);
  std::uint32_t value = 0;
  EXPECT_EQ(RtlUnicodeStringToInteger(&s, 3, &value), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RtlUnicodeStringToInteger(&s, 10, nullptr), STATUS_ACCESS_VIOLATION);
}

TEST(UnicodeStringTest, ToAnsiWithAllocationKeepsEveryNonAsciiCharacter) {
  // Each of these units takes two or three UTF-8 bytes: a buffer sized at one byte a unit would cut it.
  std::u16string path = u"/Library/QV/\u00FCn\u00EFc\u00F6d\u00E9/\u65E5\u672C\U0001F600";
  UNICODE_STRING source = View(path);
  STRING ansi{};
  ASSERT_EQ(RtlUnicodeStringToAnsiString(&ansi, &source, true), STATUS_SUCCESS);
  const std::string expected =
      "/Library/QV/\xC3\xBCn\xC3\xAF"
      "c\xC3\xB6"
      "d\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(std::string(ansi.Buffer, ansi.Length), expected);
  EXPECT_EQ(ansi.Buffer[ansi.Length], '\0');
  RtlFreeAnsiString(&ansi);

  // Three bytes a unit: more than a counted 8-bit string can hold is refused, not cut.
  std::u16string euros(0x7FFE, u'\u20AC');
  UNICODE_STRING big = View(euros);
  EXPECT_EQ(RtlUnicodeStringToAnsiString(&ansi, &big, true), STATUS_INVALID_PARAMETER_2);
  EXPECT_EQ(ansi.Buffer, nullptr);
}

TEST(UnicodeStringTest, ToAnsiWithoutAllocationCutsAtWholeCharacters) {
  std::u16string text = u"ab\u20AC";
  UNICODE_STRING source = View(text);
  char buffer[8];
  std::memset(buffer, '#', sizeof buffer);
  STRING small{0, 5, buffer};  // room for 4 bytes and the NUL: the euro sign's 3 bytes do not fit
  EXPECT_EQ(RtlUnicodeStringToAnsiString(&small, &source, false), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(std::string(small.Buffer, small.Length), "ab");
  EXPECT_EQ(buffer[2], '\0');
  EXPECT_EQ(buffer[5], '#');

  STRING exact{0, 6, buffer};
  EXPECT_EQ(RtlUnicodeStringToAnsiString(&exact, &source, false), STATUS_SUCCESS);
  EXPECT_EQ(std::string(exact.Buffer, exact.Length), "ab\xE2\x82\xAC");

  STRING none{0, 0, buffer};
  EXPECT_EQ(RtlUnicodeStringToAnsiString(&none, &source, false), STATUS_BUFFER_OVERFLOW);

  std::u16string lone = u"a\xD800";
  UNICODE_STRING bad = View(lone);
  STRING ansi{};
  EXPECT_EQ(RtlUnicodeStringToAnsiString(&ansi, &bad, true), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ansi.Buffer, nullptr);
  EXPECT_EQ(RtlxUnicodeStringToAnsiSize(&source), 0u);
}

}  // namespace
