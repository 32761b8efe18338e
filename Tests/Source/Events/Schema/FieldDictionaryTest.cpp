#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>

#include "Source/Events/Schema/EventSchemaTables.h"

namespace Events::Schema {
namespace {

bool IsUniversal(std::uint16_t id) { return std::ranges::find(UniversalFieldIds(), id) != UniversalFieldIds().end(); }

TEST(FieldDictionary, OneSortedEntryPerIdWithUniqueNames) {
  const auto fields = FieldDictionary();
  EXPECT_EQ(fields.size(), 386u);
  EXPECT_EQ(std::ranges::count_if(fields, [](const FieldInfo& f) { return !IsUniversal(f.id); }), 379);
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(fields[i - 1].id, fields[i].id);
    }
    EXPECT_TRUE(names.insert(fields[i].name).second) << fields[i].name;
    EXPECT_GE(fields[i].id, 1);
    EXPECT_LE(fields[i].id, 2223);  // the manifest's field table has entries 0..2223
  }
  EXPECT_EQ(FindField(0), nullptr);
  EXPECT_EQ(FindField(2224), nullptr);
}

TEST(FieldDictionary, GettersFollowTheNamingRule) {
  struct Case {
    std::uint16_t id;
    std::string_view name;
    std::string_view getter;
  };
  const Case cases[] = {{4, "Status", "status_"},
                        {47, "Id", "id_"},
                        {46, "SHA256HashData", "sHA256HashData"},
                        {107, "UID", "uID"},
                        {300, "USN", "uSN"},
                        {220, "OSVersionString", "oSVersionString"},
                        {430, "ChasisManufacturer", "chasisManufacturer"},
                        {908, "ChassisType", "chassisType"},
                        {1114, "Parameter64_1", "parameter64_1"},
                        {281, "IOServiceName", "iOServiceName"}};
  for (const auto& c : cases) {
    const FieldInfo* f = FindField(c.id);
    ASSERT_NE(f, nullptr) << c.id;
    EXPECT_EQ(f->name, c.name);
    EXPECT_EQ(f->getter, c.getter);
  }
}

TEST(FieldDictionary, TypeWordsSuitEveryReaderOfTheManifest) {
  for (const auto& f : FieldDictionary()) {
    SCOPED_TRACE(std::string(f.name));
    switch (f.valueClass) {
      case ValueClass::String:  // the constant enhancer accepts exactly this word for text fields
        EXPECT_EQ(f.typeWord, 0xA006);
        break;
      case ValueClass::Data:  // a sized buffer; the IPv6 address fields say so for the string formatter
        EXPECT_TRUE(f.typeWord == 0xC02A || f.typeWord == 0xD01A);
        break;
      case ValueClass::Uuid:
        EXPECT_EQ(f.typeWord, 0xC02A);
        break;
      case ValueClass::TagSet:  // the only accepted reference word
        EXPECT_EQ(f.typeWord, 0x8817);
        break;
      case ValueClass::UInt8:  // a 1-byte scalar
        EXPECT_TRUE(f.typeWord == 12 || f.typeWord == 21);
        break;
      case ValueClass::UInt16:
        EXPECT_TRUE(f.typeWord == 11 || f.typeWord == 29);
        break;
      case ValueClass::UInt32:  // 25: an IPv4 address, which the string formatter renders as one
        EXPECT_TRUE(f.typeWord == 4 || f.typeWord == 8 || f.typeWord == 25);
        break;
      case ValueClass::UInt64:  // the string formatter's 16-digit rendering takes 2, 5 and 10
      case ValueClass::Int64:
        EXPECT_TRUE(f.typeWord == 2 || f.typeWord == 5 || f.typeWord == 10);
        break;
    }
  }
  // Signed and unsigned 64-bit values stay distinguishable in the manifest.
  EXPECT_NE(FindField(1)->typeWord, FindField(2)->typeWord);
  // The address fields carry their own words.
  for (const std::uint16_t ipv4 : {171, 172, 1007, 1008}) EXPECT_EQ(FindField(ipv4)->typeWord, 25) << ipv4;
  for (const std::uint16_t ipv6 : {173, 174, 1009, 1010}) EXPECT_EQ(FindField(ipv6)->typeWord, 0xD01A) << ipv6;
}

TEST(FieldDictionary, UniversalFieldsInTheirSettingOrder) {
  const std::uint16_t ids[] = {503, 600, 667, 702, 716, 878, 910};
  const ValueClass classes[] = {ValueClass::String, ValueClass::Uuid,   ValueClass::UInt32, ValueClass::UInt32,
                                ValueClass::Uuid,   ValueClass::UInt64, ValueClass::UInt8};
  ASSERT_EQ(UniversalFieldIds().size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(UniversalFieldIds()[i], ids[i]);
    ASSERT_NE(FindField(ids[i]), nullptr);
    EXPECT_EQ(FindField(ids[i])->valueClass, classes[i]);
  }
}

TEST(EventInfoManifest, ListsEachClassFieldsThenTheUniversalOnes) {
  const auto manifest = EventInfoManifest();
  ASSERT_EQ(manifest.size(), EventClasses().size());
  for (std::size_t i = 0; i < manifest.size(); ++i) {
    const EventInfo& e = manifest[i];
    if (i > 0) {
      EXPECT_LT(manifest[i - 1].eventType, e.eventType);
    }
    const EventClassInfo* c = FindEventClass(e.eventType);
    ASSERT_NE(c, nullptr) << std::hex << e.eventType;
    SCOPED_TRACE(std::string(c->className));
    EXPECT_EQ(e.firstTransmission, 0);
    EXPECT_EQ(e.secondTransmission, 0);
    ASSERT_EQ(e.fields.size(), c->fields.size() + UniversalFieldIds().size());
    for (std::size_t k = 0; k < e.fields.size(); ++k) {
      const ManifestField& m = e.fields[k];
      EXPECT_EQ(m.ordinal, k + 1);
      ASSERT_NE(FindField(m.fieldId), nullptr);
      if (k < c->fields.size()) {
        EXPECT_EQ(m.fieldId, c->fields[k].fieldId);
        EXPECT_FALSE(IsUniversal(m.fieldId));
        EXPECT_EQ((m.flags & kOptionalFieldFlag) != 0, c->fields[k].optional);
      } else {
        EXPECT_EQ(m.fieldId, UniversalFieldIds()[k - c->fields.size()]);
        EXPECT_EQ(m.flags, kOptionalFieldFlag);
      }
    }
  }
}

TEST(EventInfoManifest, ExampleEventsCarryTheirFields) {
  const EventInfo* loaded = FindEventInfo(0x100000AA);
  ASSERT_NE(loaded, nullptr);
  ASSERT_GE(loaded->fields.size(), 3u);
  EXPECT_EQ(loaded->fields[0].fieldId, 1);
  EXPECT_EQ(loaded->fields[1].fieldId, 49);
  EXPECT_EQ(loaded->fields[2].fieldId, 15);

  const EventInfo* rundown = FindEventInfo(0x108002C1);  // a class with no fields of its own
  ASSERT_NE(rundown, nullptr);
  EXPECT_EQ(rundown->fields.size(), 7u);

  const EventInfo* online = FindEventInfo(0x110000AC);
  ASSERT_NE(online, nullptr);
  const auto bios = std::ranges::find(online->fields, 423, &ManifestField::fieldId);
  ASSERT_NE(bios, online->fields.end());
  EXPECT_EQ(bios->flags & kOptionalFieldFlag, kOptionalFieldFlag);
}

}  // namespace
}  // namespace Events::Schema
