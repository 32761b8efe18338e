// The generated embedded configuration parses back to the counts and records of its format.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Configuration/ConfigurationManager.h"
#include "Source/Events/Schema/EventSchemaTables.h"
#include "Tests/Source/Core/Configuration/ZeroSupport.h"

namespace {

using namespace ConfigurationManager;

class ZeroGoldenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(loaded_.Load(EmbeddedConfigZero()), STATUS_SUCCESS);
    reader_ = loaded_.Reader();
    ASSERT_EQ(reader_.ReadRoot(&root_), STATUS_SUCCESS);
  }

  std::string Wide(const CountedText& t) const {
    std::string out;
    for (std::uint32_t i = 0; i < t.WideUnits(); ++i) out.push_back(static_cast<char>(t.WideAt(i)));
    return out;
  }

  std::vector<std::uint16_t> ProgramsOf(std::uint32_t eventType) const {
    std::uint32_t index = 0;
    EXPECT_EQ(reader_.FindRoute(root_, eventType, &index), STATUS_SUCCESS) << std::hex << eventType;
    EventRoute route;
    EXPECT_EQ(reader_.ReadRoute(root_, index, &route), STATUS_SUCCESS);
    std::vector<std::uint16_t> out;
    for (std::uint32_t i = 0; i < route.programCount; ++i) out.push_back(route.Program(i));
    return out;
  }

  LoadedConfig loaded_;
  ConfigReader reader_{nullptr, 0};
  RootRecord root_;
};

TEST_F(ZeroGoldenTest, HeaderAndCounts) {
  ConfigHeader h;
  ASSERT_EQ(reader_.ReadHeader(&h), STATUS_SUCCESS);
  EXPECT_EQ(h.magic, kConfigMagic);
  EXPECT_EQ(h.formatVersion, 10u);
  EXPECT_EQ(h.baseId, 0x03EF0001u);
  EXPECT_EQ(h.buildId, 11501u);
  EXPECT_EQ(h.platformId, 4u);
  EXPECT_EQ(h.size, EmbeddedConfigZero().size());
  EXPECT_EQ(h.configurationCount, 1);

  EXPECT_EQ(root_.totalClassCount, 33);
  EXPECT_EQ(root_.moduleCount, 1);
  EXPECT_EQ(root_.secondListCount, 0);
  EXPECT_EQ(root_.singletonCount, 3);
  EXPECT_EQ(root_.busServiceCount, 1);
  EXPECT_EQ(root_.sourceCount, 4);
  EXPECT_EQ(root_.receiverCount, 14);
  EXPECT_EQ(root_.filterCount, 1);
  EXPECT_EQ(root_.slotCount, 14);
  EXPECT_EQ(root_.programCount, 14);
  // One field-table entry per field id from 0 to the largest id of the dictionary.
  const auto fields = Events::Schema::FieldDictionary();
  EXPECT_EQ(root_.FieldCount(), fields.back().id + 1u);
  EXPECT_EQ(root_.fieldTableWords, 3u * (fields.back().id + 1u));
  // Every event type of the manifest has a route (possibly without programs), in the same order.
  EXPECT_EQ(root_.eventEntryCount, Events::Schema::EventInfoManifest().size());
  EXPECT_EQ(root_.routedTypeCount, root_.eventEntryCount);
}

TEST_F(ZeroGoldenTest, ModuleRegistersTheClassesInOrder) {
  constexpr std::array<std::uint32_t, 33> kExpected = {
      0x000003EC, 0x000003EB, 0x000003F9, 0x000003FC, 0x0000041F, 0x800003FD, 0x00000444, 0x00000431, 0x00000433,
      0x0000043A, 0x00000411, 0x000003F4, 0x00000402, 0x0000041B, 0x0000040D, 0x800003EA, 0x0000040A, 0x0000040E,
      0x04000402, 0x040003EF, 0x040003FC, 0x040003FB, 0x04000431, 0x0400042C, 0x0400040C, 0x04000427, 0x040003F7,
      0x04000426, 0x0400041E, 0x040003EE, 0x080003EF, 0x020003E9, 0x01000404};
  ModuleRecord m;
  ASSERT_EQ(reader_.ReadModule(root_, 0, &m), STATUS_SUCCESS);
  EXPECT_EQ(m.name.Narrow(), "morvekd");
  EXPECT_EQ(m.version.Narrow(), "11501");
  EXPECT_EQ(m.kind, 1);
  ASSERT_EQ(m.classCount, kExpected.size());
  for (std::uint32_t i = 0; i < kExpected.size(); ++i) EXPECT_EQ(m.ClassId(i), kExpected[i]) << i;
}

TEST_F(ZeroGoldenTest, SingletonsAndTheirRecords) {
  ConfigurableEntry comm, channels, errors;
  ASSERT_EQ(reader_.ReadSingleton(root_, 0, &comm), STATUS_SUCCESS);
  ASSERT_EQ(reader_.ReadSingleton(root_, 1, &channels), STATUS_SUCCESS);
  ASSERT_EQ(reader_.ReadSingleton(root_, 2, &errors), STATUS_SUCCESS);
  EXPECT_EQ(comm.entry.classId, ClassIds::kCloudCommunication);
  EXPECT_EQ(comm.recordSize, 44);
  EXPECT_EQ(channels.entry.classId, ClassIds::kChannelProcessor);
  EXPECT_EQ(channels.recordSize, 0);
  EXPECT_EQ(channels.record, nullptr);
  EXPECT_EQ(errors.entry.classId, ClassIds::kErrorManager);
  ASSERT_EQ(errors.recordSize, 56);

  // Error rules: version 1, three rules that all send an error event.
  struct Rule {
    std::uint32_t status, facility;
    std::uint8_t severity;
    std::uint32_t flags;
  };
  EXPECT_EQ(ReadField<std::uint32_t>(errors.record, 0), 1u);
  ASSERT_EQ(ReadField<std::uint32_t>(errors.record, 4), 3u);
  const Rule rules[] = {{0x60120001, 0, 0, 2}, {0, 0, 2, 2}, {0, 0, 3, 2}};
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ReadField<std::uint32_t>(errors.record, 8 + 16 * i), rules[i].status) << i;
    EXPECT_EQ(ReadField<std::uint32_t>(errors.record, 12 + 16 * i), rules[i].facility) << i;
    EXPECT_EQ(errors.record[16 + 16 * i], rules[i].severity) << i;
    EXPECT_EQ(ReadField<std::uint32_t>(errors.record, 20 + 16 * i), rules[i].flags) << i;
  }

  // Communication record from the default deployment file: the loopback test cloud.
  CommunicationRecord c;
  ASSERT_EQ(reader_.ReadCommunicationRecord(comm, &c), STATUS_SUCCESS);
  EXPECT_EQ(c.version, 5u);
  EXPECT_EQ(c.flags, 0u);
  EXPECT_EQ(c.logSize, 0u);
  EXPECT_EQ(Wide(c.hostName), "localhost");
  EXPECT_NE(c.port, 0);
  ASSERT_GE(c.certificateCount, 1);
  for (std::uint32_t i = 0; i < c.certificateCount; ++i) {
    CertificatePin pin;
    ASSERT_EQ(reader_.ReadCertificatePin(c, i, &pin), STATUS_SUCCESS);
    EXPECT_EQ(pin.digestLength, 32);
    EXPECT_NE(pin.digest, nullptr);
  }
  ASSERT_EQ(c.dnsFallbackCount, 1);
  DnsFallback fallback;
  ASSERT_EQ(reader_.ReadDnsFallback(c, 0, &fallback), STATUS_SUCCESS);
  EXPECT_EQ(Wide(fallback.hostName), "localhost");
  ASSERT_EQ(fallback.addressCount, 1);
  CountedText address;
  ASSERT_EQ(reader_.ReadDnsAddress(fallback, 0, &address), STATUS_SUCCESS);
  EXPECT_EQ(Wide(address), "127.0.0.1");
}

TEST_F(ZeroGoldenTest, BusComponentsInConfigurationOrder) {
  BusServiceEntry service;
  ASSERT_EQ(reader_.ReadBusService(root_, 0, &service), STATUS_SUCCESS);
  EXPECT_EQ(service.classId, ClassIds::kSituationalModelUid);
  EXPECT_EQ(service.interfaceId, 2000u);

  // The remote response actor stops before the bus bridge, so its last answers still reach the kernel.
  const std::uint32_t sources[] = {ClassIds::kRemoteResponseActor, ClassIds::kBusBridge, ClassIds::kCloudCommunication,
                                   ClassIds::kDiskArbitrationEventSource};
  for (std::uint32_t i = 0; i < 4; ++i) {
    ClassEntry e;
    ASSERT_EQ(reader_.ReadSource(root_, i, &e), STATUS_SUCCESS);
    EXPECT_EQ(e.classId, sources[i]);
    // Only the disk arbitration source references the bus service.
    if (e.classId == ClassIds::kDiskArbitrationEventSource) {
      ASSERT_EQ(e.serviceReferenceCount, 1);
      EXPECT_EQ(e.ServiceReference(0), 0);
    } else {
      EXPECT_EQ(e.serviceReferenceCount, 0);
    }
  }

  const std::uint32_t receivers[] = {0x040003EF, 0x040003F7, 0x040003FB, 0x040003EE, 0x0000041F,
                                     0x04000426, 0x04000427, 0x0400042C, 0x04000431, 0x040003FC,
                                     0x04000402, 0x0000043A, 0x0400040C, 0x0400041E};
  for (std::uint32_t i = 0; i < 14; ++i) {
    ConfigurableEntry e;
    ASSERT_EQ(reader_.ReadReceiver(root_, i, &e), STATUS_SUCCESS);
    EXPECT_EQ(e.entry.classId, receivers[i]) << i;
    EXPECT_EQ(e.recordSize, 0);
    ReceiverSlot slot;
    ASSERT_EQ(reader_.ReadSlot(root_, i, &slot), STATUS_SUCCESS);
    EXPECT_EQ(slot.receiverIndex, i);
    EXPECT_EQ(slot.parameter, 0u);
  }
  ConfigurableEntry filter;
  ASSERT_EQ(reader_.ReadFilter(root_, 0, &filter), STATUS_SUCCESS);
  EXPECT_EQ(filter.entry.classId, ClassIds::kDeterministicFilter);
}

TEST_F(ZeroGoldenTest, ProgramsQueueTheirSlotsThroughFilterZero) {
  for (std::uint32_t k = 0; k < 14; ++k) {
    DispatchProgram p;
    ASSERT_EQ(reader_.ReadProgram(root_, k, &p), STATUS_SUCCESS);
    EXPECT_EQ(p.filterIndex, 0);
    EXPECT_EQ(p.whenFalse.count, 0);
    std::vector<std::uint16_t> slots;
    for (std::uint32_t i = 0; i < p.whenTrue.count; ++i) {
      EXPECT_EQ(InstructionOperation(p.whenTrue.At(i)), kDispatchQueued);
      slots.push_back(InstructionOperand(p.whenTrue.At(i)));
    }
    const std::vector<std::uint16_t> expected =
        k == 4 ? std::vector<std::uint16_t>{4, 5}
               : std::vector<std::uint16_t>{static_cast<std::uint16_t>(k == 5 ? 4 : k)};
    EXPECT_EQ(slots, expected) << "program " << k;
  }
}

TEST_F(ZeroGoldenTest, RoutesReachTheReceiversThatProcessTheEvent) {
  struct Case {
    std::uint32_t eventType;
    std::vector<std::uint16_t> programs;
  };
  const Case cases[] = {
      {0x108000AD, {0}},   // download request -> large-file download actor
      {0x100000D3, {1}},   // code-signing request -> code-signing actor
      {0x12000459, {2}},   // local file-information request, any version -> file information actor
      {0x11800449, {2}},   // vnode operation -> file information actor
      {0x108000AA, {3}},   // configuration loaded -> configuration-loaded actor
      {0x118000E3, {5}},   // file information answer -> bus bridge
      {0x168000AC, {5}},   // agent online -> bus bridge
      {0x108000B8, {4}},   // manifest downloaded -> bus bridge and update actor
      {0x108004DF, {4}},   // package downloaded -> bus bridge and update actor
      {0x110002B8, {6}},   // quarantine request -> quarantine actor
      {0x110002E3, {7}},   // address change, version 2 -> network awareness actor
      {0x108002E3, {}},    // version 1 is not processed by anyone
      {0x1080035E, {8}},   // firewall rule look-up -> firewall actor
      {0x10800374, {9}},   // upload request -> large-file upload actor
      {0x1080038D, {10}},  // user-mode configuration loaded -> diagnostics actor
      {0x108003BC, {11}},  // remote command -> remote response actor
      {0x10800460, {12}},  // user identity helper -> user info actor
      {0x14800221, {13}},  // network data, any version -> DNS parsing actor
      {0x10800126, {}},    // bus initialisation: nobody
  };
  for (const Case& c : cases) EXPECT_EQ(ProgramsOf(c.eventType), c.programs) << std::hex << c.eventType;

  // The needed flag follows the program count on every route.
  std::uint32_t routed = 0;
  for (std::uint32_t i = 0; i < root_.routedTypeCount; ++i) {
    EventRoute r;
    ASSERT_EQ(reader_.ReadRoute(root_, i, &r), STATUS_SUCCESS);
    EXPECT_EQ(r.hasPrograms, r.programCount == 0 ? 0 : 1);
    EXPECT_EQ(RouteNestingDepth(reader_, root_, i), r.programCount == 0 ? 0u : 1u);
    routed += r.programCount != 0;
  }
  EXPECT_GT(routed, 100u);
}

TEST_F(ZeroGoldenTest, ManifestMatchesTheEventSchema) {
  for (const auto& field : Events::Schema::FieldDictionary()) {
    FieldTableEntry e;
    ASSERT_EQ(reader_.ReadFieldTableEntry(root_, field.id, &e), STATUS_SUCCESS);
    EXPECT_EQ(e.valueType, field.typeWord) << field.id;
  }
  FieldTableEntry unused;
  EXPECT_EQ(reader_.ReadFieldTableEntry(root_, 0, &unused), STATUS_NOT_FOUND);
  EXPECT_EQ(reader_.ReadFieldTableEntry(root_, root_.FieldCount(), &unused), STATUS_NOT_FOUND);

  const auto manifest = Events::Schema::EventInfoManifest();
  for (std::uint32_t i = 0; i < manifest.size(); ++i) {
    EventEntry e;
    ASSERT_EQ(reader_.ReadEventEntry(root_, i, &e), STATUS_SUCCESS);
    ASSERT_EQ(e.eventType, manifest[i].eventType);
    EXPECT_EQ(root_.RoutedType(i), manifest[i].eventType);
    ASSERT_EQ(e.fieldCount, manifest[i].fields.size()) << std::hex << e.eventType;
    for (std::uint32_t f = 0; f < e.fieldCount; ++f) {
      const FieldListEntry got = e.Field(f);
      EXPECT_EQ(got.fieldId, manifest[i].fields[f].fieldId);
      EXPECT_EQ(got.ordinal, manifest[i].fields[f].ordinal);
      EXPECT_EQ(got.flags, manifest[i].fields[f].flags);
    }
  }
  std::uint32_t index = 0;
  EXPECT_EQ(reader_.FindEventEntry(root_, 0x108000EF, &index), STATUS_SUCCESS);
  EXPECT_EQ(reader_.FindEventEntry(root_, 0x108000F0, &index), STATUS_NOT_FOUND);
}

TEST_F(ZeroGoldenTest, LoadingLeavesTheEmbeddedBytesUnchanged) {
  const auto pristine = ZeroSupport::FreshZero();
  LoadedConfig again;
  ASSERT_EQ(again.Load(EmbeddedConfigZero()), STATUS_SUCCESS);
  EXPECT_NE(again.Data(), loaded_.Data());
  EXPECT_TRUE(std::equal(pristine.begin(), pristine.end(), EmbeddedConfigZero().begin()));
  // A relocated copy cannot be relocated a second time: its links are addresses now.
  std::vector<std::uint8_t> copy(again.Data(), again.Data() + again.Size());
  EXPECT_EQ(ValidateAndFixUpConfig(copy.data(), copy.size()), STATUS_UNSUCCESSFUL);
}

}  // namespace
