#include "Source/Core/Strings/Printf.h"

#include "Tests/Source/Core/Strings/TestStrings.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

namespace {

using TestStrings::Target;

TEST(PrintfTest, LimitIsHalfTheCapacityInCharactersExclusive) {
  Target ten(20);
  EXPECT_EQ(RtlUnicodeStringPrintf(&ten.string, u"%s", "0123456789"), STATUS_BUFFER_TOO_SMALL);
  Target nine(20);
  ASSERT_EQ(RtlUnicodeStringPrintf(&nine.string, u"%u-%x-%s", 12u, 255u, "ab"), STATUS_SUCCESS);
  EXPECT_EQ(nine.text(), u"12-ff-ab");
  for (std::size_t i = 8; i < 10; ++i) EXPECT_EQ(nine.storage[i], u'\0') << i;  // the tail is zero-filled
  EXPECT_EQ(nine.storage[10], u'\xAAAA');                                       // nothing past the capacity
}

TEST(PrintfTest, EightBitArgumentsAreUtf8AndTheRemainderIsReported) {
  Target t(40);
  UNICODE_STRING remaining{};
  ASSERT_EQ(RtlUnicodeStringPrintfEx(&t.string, &remaining, 0, u"\u00E9:%s", "\xE2\x82\xAC"), STATUS_SUCCESS);
  EXPECT_EQ(t.text(), u"\u00E9:\u20AC");
  EXPECT_EQ(remaining.Buffer, t.storage.data() + 3);
  EXPECT_EQ(remaining.MaximumLength, 34);
  EXPECT_EQ(RtlUnicodeStringPrintfEx(&t.string, nullptr, 1, u"x"), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RtlUnicodeStringPrintf(&t.string, u"%s", "\xC0\x80"), STATUS_UNSUCCESSFUL);
}

TEST(PrintfTest, SnprintfCountsAndTruncation) {
  char buffer[8];
  std::size_t count = 99;
  ASSERT_EQ(QvSnprintf(&count, buffer, sizeof buffer, "%d-%s", 42, "ab"), STATUS_SUCCESS);
  EXPECT_EQ(count, 5u);
  EXPECT_STREQ(buffer, "42-ab");
  EXPECT_EQ(QvSnprintf(&count, buffer, sizeof buffer, "%s", "0123456789"), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(count, 7u);
  EXPECT_STREQ(buffer, "0123456");
  EXPECT_EQ(QvSnprintf(&count, buffer, 0, "x"), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(count, 0u);
}

TEST(PrintfTest, SnprintfEncodingErrorGivesInvalidParameterAndNoCount) {
  // In the C locale a wide character outside ASCII cannot be encoded.
  char buffer[16];
  std::size_t count = 99;
  const wchar_t wide[] = {0xE9, 0};
  EXPECT_EQ(QvSnprintf(&count, buffer, sizeof buffer, "%ls", wide), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(count, 0u);
}

}  // namespace
