#include "Source/Core/Memory/Pool.h"
#include "Source/Core/Strings/MarshalHelpers.h"
#include "Source/Core/Strings/StringHelpers.h"
#include "Source/Core/Strings/UnicodeString.h"
#include "Source/Core/Strings/WideChar.h"

#include "Tests/Source/Core/Strings/TestStrings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using TestStrings::Text;
using TestStrings::View;

TEST(StringHelpersTest, OneBlockAllocationAndConcatenation) {
  EXPECT_EQ(AllocateUnicodeString(0x8000, PagedPool), nullptr);
  UNICODE_STRING* s = AllocateUnicodeString(0x7FFF, PagedPool);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->MaximumLength, 0xFFFE);
  EXPECT_EQ(s->Length, 0);
  FreePool(s);

  std::u16string a = u"ab", b = u"\U0001F600";
  UNICODE_STRING x = View(a), y = View(b);
  UNICODE_STRING* joined = nullptr;
  ASSERT_EQ(ConcatenateUnicodeStrings(&x, &y, PagedPool, &joined), STATUS_SUCCESS);
  EXPECT_EQ(Text(joined), u"ab\U0001F600");
  EXPECT_EQ(joined->Buffer[4], u'\0');
  FreePool(joined);

  std::u16string big(0x7FFE, u'x');
  UNICODE_STRING z = View(big);
  EXPECT_EQ(ConcatenateUnicodeStrings(&z, &x, PagedPool, &joined), STATUS_INTEGER_OVERFLOW);
  EXPECT_EQ(joined, nullptr);
}

TEST(StringHelpersTest, Utf8ConversionsInBothAllocationForms) {
  const std::string utf8 = "d\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80";
  UNICODE_STRING* one = nullptr;
  ASSERT_EQ(ConvertUTF8ToUnicodeString(&one, utf8.data(), utf8.size()), STATUS_SUCCESS);
  EXPECT_EQ(Text(one), u"d\u00E9j\u00E0 \U0001F600");
  EXPECT_EQ(one->Buffer[one->Length / 2], u'\0');

  char* back = nullptr;
  std::size_t length = 0;
  ASSERT_EQ(UnicodeStringToUTF8String(&back, &length, one), STATUS_SUCCESS);
  EXPECT_EQ(std::string(back, length), utf8);
  EXPECT_EQ(back[length], '\0');
  FreePool(back);
  FreePool(one);

  UNICODE_STRING separate{};
  const char withNul[] = "ab\0cd";
  ASSERT_EQ(CStringToUnicodeString(&separate, withNul, sizeof withNul - 1), STATUS_SUCCESS);
  EXPECT_EQ(Text(separate), u"ab");
  RtlFreeUnicodeString(&separate);

  std::string tooLong(0x8000, 'a');  // 0x10000 bytes with the NUL
  EXPECT_EQ(UTF8StringToUnicodeString(&separate, tooLong.data(), tooLong.size()), STATUS_INTEGER_OVERFLOW);
  EXPECT_EQ(ConvertUTF8ToUnicodeString(&one, "\xED\xA0\x80", 3), STATUS_UNSUCCESSFUL);
}

TEST(StringHelpersTest, WideningCopiesBytesWithoutDecoding) {
  std::uint8_t bytes[] = {'a', 0xC3, 0xA9};
  _SIZED_BUFFER buffer{3, bytes};
  UNICODE_STRING s{};
  ASSERT_EQ(SizedBufferToUnicodeString(&s, &buffer, true), STATUS_SUCCESS);
  EXPECT_EQ(Text(s), u"a\u00C3\u00A9");
  EXPECT_EQ(s.Buffer[3], u'\0');
  RtlFreeUnicodeString(&s);

  TestStrings::Target small(6);  // 3 units need 8 bytes with the NUL
  EXPECT_EQ(SizedBufferToUnicodeString(&small.string, &buffer, false), STATUS_BUFFER_TOO_SMALL);
  std::string ascii(32766, 'x');
  STRING tooLong{static_cast<std::uint16_t>(ascii.size()), static_cast<std::uint16_t>(ascii.size()), ascii.data()};
  EXPECT_EQ(AsciiStringToUnicodeString(&s, &tooLong, true), STATUS_BUFFER_OVERFLOW);
}

TEST(StringHelpersTest, SubstringSearchIgnoresAsciiCase) {
  std::u16string text = u"Path=/Library/QV/;Mode=Fast";
  UNICODE_STRING s = View(text);
  std::u16string start = u"path=", end = u";", missing = u"size=", empty;
  UNICODE_STRING startMarker = View(start), endMarker = View(end), missingMarker = View(missing),
                 emptyPart = View(empty);
  EXPECT_TRUE(FindSubString(&s, &startMarker));
  EXPECT_TRUE(FindSubString(&s, &emptyPart));
  EXPECT_FALSE(FindSubString(&s, &missingMarker));

  UNICODE_STRING found{};
  ASSERT_EQ(FindAndExtractSubString(&s, &startMarker, &endMarker, &found), STATUS_SUCCESS);
  EXPECT_EQ(Text(found), u"/Library/QV/");
  EXPECT_EQ(found.Buffer[found.Length / 2], u'\0');
  RtlFreeUnicodeString(&found);
  std::u16string mode = u"MODE=";
  UNICODE_STRING modeMarker = View(mode);
  ASSERT_EQ(FindAndExtractSubString(&s, &modeMarker, nullptr, &found), STATUS_SUCCESS);
  EXPECT_EQ(Text(found), u"Fast");
  RtlFreeUnicodeString(&found);
  EXPECT_EQ(FindAndExtractSubString(&s, &missingMarker, nullptr, &found), STATUS_NOT_FOUND);
  EXPECT_EQ(FindAndExtractSubString(&s, &modeMarker, &endMarker, &found), STATUS_NOT_FOUND);
  EXPECT_EQ(FindAndExtractSubString(nullptr, &modeMarker, nullptr, &found), STATUS_INVALID_PARAMETER);
}

TEST(StringHelpersTest, CompareStringsGivesGenericResults) {
  std::u16string a = u"abc", b = u"abd", upper = u"ABC";
  UNICODE_STRING x = View(a), y = View(b), u = View(upper);
  EXPECT_EQ(CompareStrings(&x, &y), GenericLessThan);
  EXPECT_EQ(CompareStrings(&y, &x), GenericGreaterThan);
  EXPECT_EQ(CompareStrings(&x, &x), GenericEqual);
  EXPECT_NE(CompareStrings(&x, &u), GenericEqual);
}

TEST(StringHelpersTest, WideCharactersAreSixteenBits) {
  const char16_t text[] = u"ab\U0001F600";
  EXPECT_EQ(wcslen(text), 4u);
  EXPECT_EQ(wcsnlen(text, 2), 2u);
  EXPECT_EQ(wcslen(static_cast<const char16_t*>(nullptr)), 0u);
  EXPECT_EQ(wcschr(text, u'\0'), text + 4);
  EXPECT_EQ(wcschr(text, u'z'), nullptr);
  EXPECT_EQ(wcscmp(u"abc", u"abd"), -1);
  EXPECT_EQ(wcscmp(u"b", u"abc"), 1);
  EXPECT_EQ(wcscmp(u"abc", u"abc"), 0);
  EXPECT_EQ(__wrap_wcslen(text), 4u);
}

TEST(MarshalHelpersTest, MarshalledStringOutlivesTheCallersBuffer) {
  std::u16string text = u"volatile";
  UNICODE_STRING source = View(text);
  Utils::UnicodeStringHelper helper(&source);
  EXPECT_EQ(helper.String(), &source);
  ASSERT_EQ(helper.Marshal(), STATUS_SUCCESS);
  ASSERT_TRUE(helper.IsMarshaled());
  text.assign(text.size(), u'#');
  EXPECT_EQ(Text(helper.String()), u"volatile");
  EXPECT_EQ(helper.String()->Buffer[8], u'\0');
  EXPECT_EQ(helper.Marshal(), STATUS_SUCCESS);  // already its own copy

  UNICODE_STRING empty{0, 0, nullptr};
  EXPECT_EQ(helper.SetAndMarshalIfNotEmpty(&empty), STATUS_QV_EMPTY_STRING);
  EXPECT_EQ(Text(helper.String()), u"volatile");
  EXPECT_EQ(helper.SetAndMarshalIfNotEmpty(nullptr), STATUS_QV_EMPTY_STRING);

  helper.SetString(nullptr);
  EXPECT_EQ(helper.String()->Length, 0);
  ASSERT_EQ(helper.Marshal(), STATUS_SUCCESS);
  EXPECT_TRUE(helper.IsMarshaled());
}

TEST(MarshalHelpersTest, FailedMarshalIsRemembered) {
  std::u16string longest(0x7FFF, u'x');  // no room for the NUL of the copy
  UNICODE_STRING source = View(longest);
  Utils::UnicodeStringHelper helper;
  EXPECT_EQ(helper.SetAndMarshal(&source), STATUS_NAME_TOO_LONG);
  EXPECT_EQ(helper.String()->Length, 0);
  std::u16string small = u"x";
  UNICODE_STRING fine = View(small);
  helper.SetString(&fine);
  EXPECT_EQ(helper.Marshal(), STATUS_NAME_TOO_LONG);
}

TEST(MarshalHelpersTest, BufferHelperCopiesAndRefusesNullWithLength) {
  std::string bytes = "payload";
  Utils::BufferHelper helper(bytes.data(), static_cast<std::uint32_t>(bytes.size()), PagedPool);
  ASSERT_EQ(helper.Marshal(), STATUS_SUCCESS);
  bytes[0] = '#';
  EXPECT_EQ(std::string(static_cast<const char*>(helper.Data()), helper.Length()), "payload");

  Utils::BufferHelper empty(nullptr, 0, PagedPool);
  EXPECT_EQ(empty.Marshal(), STATUS_SUCCESS);
  EXPECT_FALSE(empty.IsMarshaled());

  Utils::BufferHelper broken(nullptr, 4, PagedPool);
  EXPECT_EQ(broken.Marshal(), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(broken.Marshal(), STATUS_INVALID_PARAMETER);
}

}  // namespace
