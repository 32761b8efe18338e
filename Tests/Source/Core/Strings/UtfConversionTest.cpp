#include "Source/Core/Strings/Utf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct ValidCase {
  std::string utf8;
  std::u16string utf16;
};

TEST(UtfConversionTest, ValidTextRoundTripsBothWays) {
  const ValidCase cases[] = {
      {"", u""},
      {"A", u"A"},
      {"\xC2\xA9", u"\u00A9"},
      {"\xDF\xBF", u"\u07FF"},
      {"\xE0\xA0\x80", u"\u0800"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xEF\xBF\xBF", u"\uFFFF"},
      {"\xF0\x90\x80\x80", u"\U00010000"},
      {"\xF0\x9F\x98\x80 x", u"\U0001F600 x"},
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"plain ascii text longer than eight bytes \xC3\xA9!", u"plain ascii text longer than eight bytes \u00E9!"},
  };
  for (const ValidCase& c : cases) {
    SCOPED_TRACE(c.utf8);
    std::vector<char16_t> wide(c.utf16.size() + 4, u'?');
    unsigned long bytes = 0;
    ASSERT_EQ(RtlUTF8ToUnicodeN(wide.data(), static_cast<unsigned long>(wide.size() * 2), &bytes, c.utf8.data(),
                                static_cast<unsigned long>(c.utf8.size())),
              STATUS_SUCCESS);
    ASSERT_EQ(bytes, c.utf16.size() * 2);
    EXPECT_EQ(std::u16string(wide.data(), c.utf16.size()), c.utf16);
    EXPECT_EQ(wide[c.utf16.size()], u'\0');  // NUL added when room remains

    std::string narrow(c.utf8.size() + 4, '?');
    ASSERT_EQ(RtlUnicodeToUTF8N(narrow.data(), static_cast<unsigned long>(narrow.size()), &bytes, c.utf16.data(),
                                static_cast<unsigned long>(c.utf16.size() * 2)),
              STATUS_SUCCESS);
    ASSERT_EQ(bytes, c.utf8.size());
    EXPECT_EQ(narrow.substr(0, bytes), c.utf8);
  }
}

TEST(UtfConversionTest, MalformedUtf8FailsTheWholeConversion) {
  const std::string cases[] = {
      "\xC0\x80",          // overlong NUL
      "\xC1\xBF",          // overlong 2-byte
      "\xE0\x80\x80",      // overlong 3-byte
      "\xF0\x80\x80\x80",  // overlong 4-byte
      "\xED\xA0\x80",      // encoded high surrogate
      "\xED\xBF\xBF",      // encoded low surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF7\xBF\xBF\xBF",  // far above
      "\xF8\x88\x80\x80\x80",
      "\xFF",
      "\x80",        // continuation without a lead
      "ab\xE2\x82",  // cut short by the end
      "\xC3(",       // lead followed by a non-continuation
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    char16_t wide[16];
    unsigned long count = 0;
    EXPECT_EQ(RtlUTF8ToUnicodeN(wide, sizeof wide, &count, bytes.data(), static_cast<unsigned long>(bytes.size())),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(RtlUTF8ToUnicodeN(nullptr, 0, &count, bytes.data(), static_cast<unsigned long>(bytes.size())),
              STATUS_UNSUCCESSFUL);
  }
}

TEST(UtfConversionTest, LoneSurrogatesFailAndAPairBecomesOneFourByteSequence) {
  const std::u16string lone[] = {u"\xD800", u"\xDC00",
                                 u"a\xD800"
                                 u"b",
                                 u"\xDFFF\xD800"};
  for (const std::u16string& text : lone) {
    char out[16];
    unsigned long count = 0;
    EXPECT_EQ(RtlUnicodeToUTF8N(out, sizeof out, &count, text.data(), static_cast<unsigned long>(text.size() * 2)),
              STATUS_UNSUCCESSFUL);
  }
  const std::u16string pair = u"\xD83D\xDE00";
  char out[8];
  unsigned long count = 0;
  ASSERT_EQ(RtlUnicodeToUTF8N(out, sizeof out, &count, pair.data(), 4), STATUS_SUCCESS);
  EXPECT_EQ(std::string(out, count), "\xF0\x9F\x98\x80");
}

TEST(UtfConversionTest, NulByteEndsUtf8Input) {
  const char bytes[] = {'a', 'b', '\0', 'c', 'd'};
  char16_t wide[8];
  unsigned long count = 0;
  ASSERT_EQ(RtlMultiByteToUnicodeN(wide, sizeof wide, &count, bytes, sizeof bytes), STATUS_SUCCESS);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(std::u16string(wide, 3), std::u16string(u"ab\0", 3));
}

TEST(UtfConversionTest, SmallTargetsAreNeverOverrunAndCountsComeWithoutTarget) {
  const std::string text = "a\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, euro, emoji: 4 units, 8 bytes
  std::vector<char16_t> wide(8, u'#');
  unsigned long count = 0;
  EXPECT_EQ(RtlUTF8ToUnicodeN(nullptr, 0, &count, text.data(), static_cast<unsigned long>(text.size())),
            STATUS_SUCCESS);
  EXPECT_EQ(count, 8u);
  // Three units of room: the surrogate pair does not fit.
  EXPECT_EQ(RtlUTF8ToUnicodeN(wide.data(), 6, &count, text.data(), static_cast<unsigned long>(text.size())),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(wide[3], u'#');

  const std::u16string units = u"a\u20AC\U0001F600";
  std::string narrow(8, '#');
  EXPECT_EQ(RtlUnicodeToUTF8N(nullptr, 0, &count, units.data(), static_cast<unsigned long>(units.size() * 2)),
            STATUS_SUCCESS);
  EXPECT_EQ(count, 8u);
  EXPECT_EQ(RtlUnicodeToUTF8N(narrow.data(), 6, &count, units.data(), static_cast<unsigned long>(units.size() * 2)),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(narrow.substr(4), "####");
}

TEST(UtfConversionTest, ParameterChecks) {
  char16_t wide[4];
  char narrow[4];
  unsigned long count = 0;
  EXPECT_EQ(RtlUTF8ToUnicodeN(wide, sizeof wide, &count, nullptr, 1), STATUS_INVALID_PARAMETER_4);
  EXPECT_EQ(RtlUTF8ToUnicodeN(wide, 7, &count, "a", 1), STATUS_INVALID_PARAMETER_2);
  EXPECT_EQ(RtlUTF8ToUnicodeN(nullptr, 0, nullptr, "a", 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RtlUnicodeToUTF8N(narrow, sizeof narrow, &count, nullptr, 2), STATUS_INVALID_PARAMETER_4);
  EXPECT_EQ(RtlUnicodeToUTF8N(narrow, sizeof narrow, &count, u"ab", 3), STATUS_INVALID_PARAMETER_5);
  EXPECT_EQ(RtlUnicodeToUTF8N(nullptr, 0, nullptr, u"a", 2), STATUS_INVALID_PARAMETER);
  // The multi-byte form ignores a trailing odd byte instead.
  EXPECT_EQ(RtlUnicodeToMultiByteN(narrow, sizeof narrow, &count, u"ab", 3), STATUS_SUCCESS);
  EXPECT_EQ(count, 1u);
}

}  // namespace
