#include "Source/Core/Identifiers/Guid.h"
#include "Source/Core/Strings/UnicodeString.h"

#include "Tests/Source/Core/Strings/TestStrings.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using TestStrings::Text;
using TestStrings::View;

constexpr GUID kGuid = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

TEST(GuidTest, TextIsBracedLowerCaseAndRoundTrips) {
  UNICODE_STRING text{};
  ASSERT_EQ(RtlStringFromGUID(&kGuid, &text), STATUS_SUCCESS);
  EXPECT_EQ(Text(text), u"{01234567-89ab-cdef-0123-456789abcdef}");
  EXPECT_EQ(text.MaximumLength, 78);
  EXPECT_EQ(text.Buffer[38], u'\0');
  GUID parsed{};
  ASSERT_EQ(RtlGUIDFromString(&text, &parsed), STATUS_SUCCESS);
  EXPECT_EQ(parsed, kGuid);
  RtlFreeUnicodeString(&text);

  std::u16string upper = u"{01234567-89AB-CDEF-0123-456789ABCDEF}";
  UNICODE_STRING u = View(upper);
  ASSERT_EQ(RtlGUIDFromString(&u, &parsed), STATUS_SUCCESS);
  EXPECT_EQ(parsed, kGuid);
}

TEST(GuidTest, MalformedTextIsRefused) {
  const std::u16string cases[] = {
      u"{01234567-89ab-cdef-0123-456789abcde}",    // 37 characters
      u"{01234567-89ab-cdef-0123-456789abcdef0}",  // 39
      u"01234567-89ab-cdef-0123-456789abcdef00",   // no braces
      u"{01234567-89ab-cdef-0123-456789abcdef)",
      u"{0123456789ab-cdef-0123-4-56789abcdef}",  // hyphen moved
      u"{01234567-89ab-cdef-0123-456789abcdeg}",  // not hexadecimal
      u"{0123 567-89ab-cdef-0123-456789abcdef}",  u"{+1234567-89ab-cdef-0123-456789abcdef}",
  };
  for (const auto& c : cases) {
    UNICODE_STRING s = View(c);
    GUID g{};
    EXPECT_EQ(RtlGUIDFromString(&s, &g), STATUS_INVALID_PARAMETER) << testing::PrintToString(c);
  }
}

TEST(GuidTest, TextIntoCallerBuffer) {
  TestStrings::Target small(76);
  EXPECT_EQ(RtlStringFromGUIDEx(&kGuid, &small.string, false), STATUS_BUFFER_TOO_SMALL);
  TestStrings::Target exact(78);
  ASSERT_EQ(RtlStringFromGUIDEx(&kGuid, &exact.string, false), STATUS_SUCCESS);
  EXPECT_EQ(exact.string.Length, 76);
  // Appending needs room for the whole text after what is there.
  TestStrings::Target partial(80);
  partial.string.Length = 4;
  EXPECT_EQ(TranslateGuidToUnicodeString(&kGuid, &partial.string), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(partial.string.Length, 4);
}

TEST(GuidTest, CompareFromTheLastByteDown) {
  GUID a{}, b{};
  b.Data1 = 1;  // byte 0
  EXPECT_EQ(CompareGuids(&a, &b), GenericLessThan);
  EXPECT_EQ(CompareGuids(&b, &a), GenericGreaterThan);
  EXPECT_EQ(CompareGuids(&a, &a), GenericEqual);
  GUID c{};
  std::memset(&c, 0xFF, sizeof c);
  c.Data4[7] = 0;  // byte 15 decides whatever the others are
  GUID d{};
  d.Data4[7] = 1;
  EXPECT_EQ(CompareGuids(&c, &d), GenericLessThan);
}

TEST(GuidTest, UuidAndGuidByteOrders) {
  const std::uint8_t uuid[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  std::uint8_t guid[16];
  QvUuidToGuid(uuid, guid);
  GUID g;
  std::memcpy(&g, guid, 16);
  EXPECT_EQ(g, kGuid);
  std::uint8_t back[16];
  QvUuidToGuid(guid, back);
  EXPECT_EQ(std::memcmp(back, uuid, 16), 0);
  std::uint8_t inPlace[16];
  std::memcpy(inPlace, uuid, 16);
  QvUuidToGuid(inPlace, inPlace);
  EXPECT_EQ(std::memcmp(inPlace, guid, 16), 0);
}

TEST(GuidTest, CreatedUuidsAreRandomVersionFour) {
  std::uint8_t a[16], b[16];
  ASSERT_EQ(QvCreateUuid(a), STATUS_SUCCESS);
  ASSERT_EQ(QvCreateUuid(b), STATUS_SUCCESS);
  EXPECT_NE(std::memcmp(a, b, 16), 0);
  EXPECT_EQ(a[6] >> 4, 4);
  EXPECT_EQ(a[8] & 0xC0, 0x80);
}

}  // namespace
