#include "Source/Core/Strings/TextForms.h"

#include "Tests/Source/Core/Strings/TestStrings.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

using TestStrings::Target;

TEST(TextFormsTest, Ipv6Text) {
  struct Case {
    std::array<std::uint8_t, 16> bytes;
    std::u16string text;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, u"::1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, u"::"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, u"2001:db8::1:0:0:1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, u"2001:db8::1"},
      {{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, u"1::"},
      {{0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0}, u"1:0:2:0:3:0:4:0"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1a, 0x2b, 0xff, 0xfe, 0x3c, 0x4d, 0x5e}, u"fe80::21a:2bff:fe3c:4d5e"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 2}, u"::ffff:192.168.1.2"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1}, u"::10.0.0.1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 10, 0, 0, 1}, u"::ffff:0:10.0.0.1"},
      // w6 = 0: the IPv4 forms do not apply.
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 1}, u"::ffff:0:1"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x5e, 0xfe, 192, 168, 0, 1}, u"fe80::5efe:192.168.0.1"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0, 0x5e, 0xfe, 10, 1, 2, 3}, u"fe80::200:5efe:10.1.2.3"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       u"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (auto& c : cases) {
    Target t(92);
    _SIZED_BUFFER address{16, c.bytes.data()};
    ASSERT_EQ(QvIpv6AddressToUnicodeString(&address, &t.string), STATUS_SUCCESS);
    EXPECT_EQ(t.text(), c.text);
  }
  std::uint8_t bytes[16] = {};
  _SIZED_BUFFER address{16, bytes};
  Target small(90);
  EXPECT_EQ(QvIpv6AddressToUnicodeString(&address, &small.string), STATUS_BUFFER_TOO_SMALL);
  _SIZED_BUFFER shortAddress{15, bytes};
  Target t(92);
  EXPECT_EQ(QvIpv6AddressToUnicodeString(&shortAddress, &t.string), STATUS_UNSUCCESSFUL);
}

TEST(TextFormsTest, Ipv4Text) {
  Target t(32);
  ASSERT_EQ(QvIpv4AddressToUnicodeString(0xC0A80102, &t.string), STATUS_SUCCESS);
  EXPECT_EQ(t.text(), u"192.168.1.2");
  Target small(30);
  EXPECT_EQ(QvIpv4AddressToUnicodeString(0xFFFFFFFF, &small.string), STATUS_BUFFER_TOO_SMALL);
}

TEST(TextFormsTest, BufferAndIntegerText) {
  Target t(12);
  const std::uint8_t bytes[] = {0x0A, 0xFF};
  ASSERT_EQ(TranslateBufferToUnicodeString(bytes, 2, &t.string), STATUS_SUCCESS);
  EXPECT_EQ(t.text(), u"0A:FF");
  Target tight(10);
  EXPECT_EQ(TranslateBufferToUnicodeString(bytes, 2, &tight.string), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(tight.string.Length, 0);
  EXPECT_EQ(TranslateBufferToUnicodeString(bytes, 0xFFFF, &t.string), STATUS_INVALID_PARAMETER);

  Target n(32);
  const std::uint8_t little[] = {0x34, 0x12, 0xAB};
  ASSERT_EQ(AddIntegerToUnicodeString(little, 3, &n.string), STATUS_SUCCESS);
  ASSERT_EQ(AddCHARToUnicodeString('-', &n.string), STATUS_SUCCESS);
  ASSERT_EQ(AddDecimalIntegerToUnicodeString(1234567, 4, &n.string), STATUS_SUCCESS);
  ASSERT_EQ(AddDecimalIntegerToUnicodeString(7, 3, &n.string), STATUS_SUCCESS);
  EXPECT_EQ(n.text(), u"ab1234-4567007");
  EXPECT_EQ(ConvertNibbleToWideCharacter(0xB, true), u'B');
  EXPECT_EQ(ConvertNibbleToWideCharacter(0xB, false), u'b');
}

TEST(TextFormsTest, ChannelNames) {
  Target record(66);
  ASSERT_EQ(TranslateChannelRecordToUnicodeString(291, 0, 1, &record.string), STATUS_SUCCESS);
  EXPECT_EQ(record.text(), u"C-00000291-00000000-00000001.sys");
  EXPECT_EQ(record.storage[32], u'\0');
  Target small(64);
  EXPECT_EQ(TranslateChannelRecordToUnicodeString(1, 2, 3, &small.string), STATUS_INVALID_PARAMETER);
  // Nine digits would make a name of another length (and could collide with another channel's file).
  Target wide(80);
  EXPECT_EQ(TranslateChannelRecordToUnicodeString(100000000, 0, 0, &wide.string), STATUS_UNSUCCESSFUL);

  Target versions(40);
  ASSERT_EQ(TranslateChannelVersionsToUnicodeString(0x1A, 0xFFFFFFFF, &versions.string), STATUS_SUCCESS);
  EXPECT_EQ(versions.text(), u"{0000001a-ffffffff}");
  Target tooSmall(38);
  EXPECT_EQ(TranslateChannelVersionsToUnicodeString(1, 2, &tooSmall.string), STATUS_INVALID_PARAMETER);
}

TEST(TextFormsTest, TextLengths) {
  EXPECT_EQ(GetStringLengthForGuid(), 76u);
  EXPECT_EQ(GetStringLengthForGuidWithNull(), 78u);
  struct Case {
    std::uint32_t n, withoutNull, withNull;
  } cases[] = {
      {0, 0xFFFFFFFF, 0},
      {1, 4, 6},
      {2, 10, 12},
      {715827882, 4294967290u, 4294967292u},
      {715827883, 0xFFFFFFFF, 0xFFFFFFFF},    // 6n passes 32 bits
      {0x80000000u, 0xFFFFFFFF, 0xFFFFFFFF},  // negative as a signed value
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetStringLengthForBuffer(c.n), c.withoutNull) << c.n;
    EXPECT_EQ(GetStringLengthForBufferWithNull(c.n), c.withNull) << c.n;
  }
}

}  // namespace
