// The string format enhancer: renderings, widths and alignment, validation against the bus's field
// types, and the empty string on every failure.

#include "Source/Engine/Enhancers/StringFormatEnhancer.h"

#include <gtest/gtest.h>

#include "Source/Engine/Enhancers/SimpleEnhancers.h"
#include "Tests/Source/Engine/Enhancers/EnhancerFixture.h"

namespace {

using namespace Enhancer;
using namespace EnhancerTest;

struct Arg {
  Arg(std::uint8_t alignment_ = 0, std::uint8_t kind_ = 0, std::uint16_t minimum_ = 0, std::uint16_t maximum_ = 100,
      std::uint16_t type_ = 4, std::uint16_t field_ = kU32, std::u16string suffix_ = {})
      : alignment(alignment_),
        kind(kind_),
        minimum(minimum_),
        maximum(maximum_),
        type(type_),
        field(field_),
        suffix(std::move(suffix_)) {}
  std::uint8_t alignment;
  std::uint8_t kind;
  std::uint16_t minimum;
  std::uint16_t maximum;
  std::uint16_t type;
  std::uint16_t field;
  std::u16string suffix;
};

class StringFormat : public Fixture {
 protected:
  NTSTATUS Configure(const std::vector<Arg>& args, const std::u16string* prefix = nullptr, std::uint8_t version = 1,
                     std::uint16_t output = kOutText) {
    args_ = args;
    argumentBytes_.clear();
    for (const Arg& a : args_) {
      Blob b;
      b.Put(a.alignment).Put(a.kind).Put(a.minimum).Put(a.maximum).Put(a.type).Put(a.field);
      b.Put<std::uint16_t>(static_cast<std::uint16_t>(a.suffix.size() * 2));
      b.Pointer(a.suffix.empty() ? nullptr : a.suffix.data());
      argumentBytes_.insert(argumentBytes_.end(), b.bytes.begin(), b.bytes.end());
    }
    Blob config;
    config.Put<std::uint8_t>(version).Put<std::uint8_t>(0).Put<std::uint16_t>(output);
    config.Put<std::uint16_t>(static_cast<std::uint16_t>(args_.size()));
    config.Put<std::uint16_t>(static_cast<std::uint16_t>(prefix == nullptr ? 0 : prefix->size() * 2));
    config.Pointer(prefix == nullptr ? nullptr : prefix->data());
    config.Pointer(argumentBytes_.empty() ? nullptr : argumentBytes_.data());
    config_ = config.bytes;
    return enhancer_.PrepareSetConfiguration(config_.data(), config_.size(), nullptr, &bus_);
  }
  std::u16string Format(std::initializer_list<std::pair<std::uint16_t, const void*>> values) {
    IEvent* event = NewEvent(values);
    Deliver(&enhancer_, event);
    std::u16string text = TextOf(event, kOutText);
    event->Release();
    return text;
  }

  StringFormatEnhancer enhancer_{nullptr};
  std::vector<Arg> args_;
  std::vector<std::uint8_t> argumentBytes_, config_;
};

TEST_F(StringFormat, RendersEachKind) {
  const std::uint32_t v255 = 255;
  const std::uint64_t v255wide = 255;
  const std::uint16_t letter = u'Q';
  Utf16 text(u"text");
  struct Case {
    Arg arg;
    std::u16string expected;
  };
  const Case cases[] = {
      {{0, 0}, u"255"},
      {{0, 1}, u"ff"},
      {{0, 2}, u"FF"},
      {{0, 5, 0, 100, 2, kU64}, u"00000000000000FF"},
      {{0, 3, 0, 100, 11, kU16}, u"Q"},
      {{0, 4, 0, 100, 0xA006, kText}, u"text"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Configure({c.arg}), STATUS_SUCCESS) << int(c.arg.kind);
    EXPECT_EQ(Format({{kU32, &v255}, {kU64, &v255wide}, {kU16, &letter}, {kText, &text.string}}), c.expected)
        << int(c.arg.kind);
  }
}

TEST_F(StringFormat, PadsCutsAndAlignsToTheWidths) {
  const std::uint32_t v42 = 42, v123456 = 123456;
  struct Case {
    Arg arg;
    std::uint32_t value;
    std::u16string expected;
  };
  const Case cases[] = {
      {{3, 0, 5, 10}, v42, u"00042"}, {{2, 0, 5, 10}, v42, u"42   "},  {{0, 0, 5, 10}, v42, u"   42"},
      {{1, 0, 5, 10}, v42, u"   42"}, {{0, 0, 0, 3}, v123456, u"123"}, {{0, 0, 0, 10, 4, kU32, u"!"}, v42, u"42!"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Configure({c.arg}), STATUS_SUCCESS);
    EXPECT_EQ(Format({{kU32, &c.value}}), c.expected);
  }
  const std::u16string prefix = u"n=";
  ASSERT_EQ(Configure({{3, 0, 4, 4}, {0, 1, 0, 8, 4, kU32, u";"}}, &prefix), STATUS_SUCCESS);
  EXPECT_EQ(Format({{kU32, &v42}}), u"n=00422a;");
}

TEST_F(StringFormat, IpAddressFieldsRenderAsAddresses) {
  const std::uint32_t v4 = 0x0A000001;
  std::uint8_t v6bytes[16] = {};
  v6bytes[15] = 1;
  const _SIZED_BUFFER v6{16, v6bytes};
  ASSERT_EQ(Configure({{0, 6, 0, 100, 25, 171, u" "}, {0, 6, 0, 100, 0xD01A, 173}}), STATUS_SUCCESS);
  EXPECT_EQ(Format({{171, &v4}, {173, &v6}}), u"10.0.0.1 ::1");
}

TEST_F(StringFormat, EveryFailureWritesTheEmptyString) {
  const std::uint32_t v = 7;
  ASSERT_EQ(Configure({{0, 0}, {0, 0, 0, 10, 4, kAbsent}}), STATUS_SUCCESS);
  EXPECT_EQ(Format({{kU32, &v}}), u"") << "a missing argument field: no partial text";
  std::vector<Arg> wide(10, Arg{0, 0, 4000, 4000});
  ASSERT_EQ(Configure(wide), STATUS_SUCCESS);
  EXPECT_EQ(Format({{kU32, &v}}), u"") << "40000 characters exceed 32766";
  std::vector<Arg> fits(8, Arg{0, 0, 4000, 4000});
  ASSERT_EQ(Configure(fits), STATUS_SUCCESS);
  EXPECT_EQ(Format({{kU32, &v}}).size(), 32000u);
  const std::u16string prefix = u"only";
  ASSERT_EQ(Configure({}, &prefix), STATUS_SUCCESS);
  EXPECT_EQ(Format({}), u"only");
  ASSERT_EQ(Configure({}), STATUS_SUCCESS);
  EXPECT_EQ(Format({}), u"");
}

TEST_F(StringFormat, ValidationRefusesWhatCannotBeRendered) {
  struct Case {
    const char* name;
    std::vector<Arg> args;
    std::uint8_t version = 1;
    std::uint16_t output = kOutText;
  };
  const Case cases[] = {
      {"kind 7", {{0, 7}}},
      {"IP rendering of a plain u32", {{0, 6, 0, 100, 4, kU32}}},
      {"16 hex digits of a u32", {{0, 5, 0, 100, 4, kU32}}},
      {"string rendering of an integer", {{0, 4, 0, 100, 4, kU32}}},
      {"decimal of a string", {{0, 0, 0, 100, 0xA006, kText}}},
      {"type that is not the field's", {{0, 0, 0, 100, 4, kU16}}},
      {"maximum below minimum", {{0, 0, 5, 4}}},
      {"unknown field", {{0, 0, 0, 100, 4, 3799}}},
      {"eleven arguments", std::vector<Arg>(11, Arg{})},
      {"version 2", {}, 2},
      {"output field 0", {}, 1, 0},
      {"output field 2224", {}, 1, 2224},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Configure(c.args, nullptr, c.version, c.output), kStatusBadConfiguration) << c.name;
  }
  EXPECT_EQ(enhancer_.PrepareSetConfiguration(config_.data(), 23, nullptr, &bus_), kStatusBadConfiguration);
  // IPv4 and IPv6 address fields of the schema pass the IP rendering's check.
  EXPECT_EQ(Configure({{0, 6, 0, 100, 25, 171}, {0, 6, 0, 100, 0xD01A, 173}}), STATUS_SUCCESS);
}

}  // namespace
