#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "Source/Events/Schema/EventSchemaTables.h"
#include "Tests/Source/Events/Schema/TestSupport.h"

namespace Events::Schema {
namespace {

TEST(EventClassTable, HoldsEveryTypedClassOfEveryFamily) {
  EXPECT_EQ(EventClasses().size(), 251u);
  EXPECT_EQ(FamilyCount(), 130u);
  std::set<std::string_view> families;
  std::set<std::uint16_t> baseIds;
  for (const auto& c : EventClasses()) {
    families.insert(c.family);
    baseIds.insert(c.baseId);
  }
  EXPECT_EQ(families.size(), 130u);
  EXPECT_EQ(baseIds.size(), 130u);
}

TEST(EventClassTable, ExampleIdsFindTheirClasses) {
  struct Case {
    std::uint32_t id;
    std::string_view name;
    std::uint16_t baseId;
    std::uint8_t version;
    bool error;
  };
  const Case cases[] = {
      {0x100000AA, "QVEventConfigurationLoadedMac", 0x0AA, 0, false},
      {0x168000AC, "QVEventAgentOnlineMacV13", 0x0AC, 13, false},
      {0x1E0000E3, "QVEventFileInfoMacErr", 0x0E3, 0, true},
      {0x1E80045A, "QVEventLocalFileInfoMacErrV1", 0x45A, 1, true},
      {0x11800221, "QVEventNetworkDataIP4MacV3", 0x221, 3, false},
      {0x14800221, "QVEventNetworkDataIP4MacV9", 0x221, 9, false},
      {0x120002B8, "QVEventQuarantineFileMacV4", 0x2B8, 4, false},
      {0x108000B8, "QVEventManifestDownloadCompleteMacV1", 0x0B8, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EventClassInfo* info = FindEventClass(c.id);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->className, c.name);
    EXPECT_EQ(info->baseId, c.baseId);
    EXPECT_EQ(info->version, c.version);
    EXPECT_EQ(info->error, c.error);
    EXPECT_EQ(info->eventId & 0xFFFF, c.baseId);
  }
}

TEST(EventClassTable, IdsWithoutAClassFindNothing) {
  // Unversioned user identity, network data V1, agent online V14, and ids without the marker bit.
  for (std::uint32_t id : {0x100000EDu, 0x10800221u, 0x11000222u, 0x170000ACu, 0x00000000u, 0xFFFFFFFFu, 0x000000AAu}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(FindEventClass(id), nullptr);
    EXPECT_EQ(FindEventInfo(id), nullptr);
  }
}

TEST(EventClassTable, EveryIdFollowsTheLayoutAndSuperclassesFollowVersionOrder) {
  for (const auto& c : EventClasses()) {
    SCOPED_TRACE(std::string(c.className));
    const std::uint32_t version = c.version + (c.error ? 28u : 0u);
    EXPECT_EQ(c.eventId, 0x10000000u + (version << 23) + c.baseId);
    if (c.superclassId == 0) {
      EXPECT_FALSE(c.error);
      for (const auto& other : EventClasses())
        if (other.family == c.family && !other.error) {
          EXPECT_GE(other.version, c.version);
        }
      continue;
    }
    const EventClassInfo* parent = FindEventClass(c.superclassId);
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent->family, c.family);
    EXPECT_FALSE(parent->error);
    // The parent is the newest plain version below this one (for an error variant: the newest of all).
    for (const auto& other : EventClasses()) {
      if (other.family != c.family || other.error || &other == parent) continue;
      if (c.error || other.version < c.version) {
        EXPECT_LT(other.version, parent->version) << other.className;
      }
    }
    if (!c.error) {
      EXPECT_LT(parent->version, c.version);
    }
  }
}

TEST(EventClassTable, ErrorVariantsCarryOnlyTheirOwnThreeFields) {
  struct Case {
    std::string_view error;
    std::uint32_t newest;
    std::uint32_t targetNameFrom;
  };
  for (const Case& c : {Case{"QVEventFileInfoMacErr", 0x118000E3, 0x100000E3},
                        Case{"QVEventLocalFileInfoMacErrV1", 0x1180045A, 0x1080045A}}) {
    SCOPED_TRACE(c.error);
    const EventClassInfo* info = Testing::ClassNamed(c.error);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->superclassId, c.newest);
    ASSERT_EQ(info->fields.size(), 3u);
    EXPECT_EQ(info->fields[0].fieldId, 120);
    EXPECT_EQ(info->fields[0].firstIn, info->eventId);
    EXPECT_EQ(info->fields[1].fieldId, 15);
    EXPECT_EQ(info->fields[1].firstIn, c.targetNameFrom);
    EXPECT_EQ(info->fields[2].fieldId, 4);
    EXPECT_EQ(info->fields[2].firstIn, info->eventId);
    for (const auto& f : info->fields) EXPECT_FALSE(f.optional);
  }
}

TEST(EventClassTable, PresenceBelongsToTheClassNotToTheField) {
  struct Case {
    std::string_view className;
    std::string_view keyword;
    bool optional;
  };
  const Case cases[] = {
      {"QVEventQuarantineFileMacV1", "ContextTimeStamp", true},
      {"QVEventCabFileWrittenMacV1", "ContextTimeStamp", false},
      {"QVEventLfoUploadDataCompleteMacV2", "UploadId", false},
      {"QVEventLfoUploadDataCompleteMacV3", "UploadId", false},  // inherits the required getter
      {"QVEventLfoUploadDataUnneededMacV2", "UploadId", true},
      {"QVEventLfoUploadDataRetryMacV1", "UploadId", true},
      {"QVEventWorkQueueTestRequestMacV1", "Id", true},
      {"QVEventRtrDownloadCompleteMacV1", "Id", false},
      {"QVEventUserIdentityHelperMacV1", "UID", true},
      {"QVEventVnodeOperationMacV1", "UID", false},
      {"QVEventAgentOnlineMacV2", "BiosManufacturer", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.className) + " " + std::string(c.keyword));
    const EventClassInfo* info = Testing::ClassNamed(c.className);
    ASSERT_NE(info, nullptr);
    const ClassField* f = Testing::FieldOf(*info, c.keyword);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->optional, c.optional);
  }
}

}  // namespace
}  // namespace Events::Schema
