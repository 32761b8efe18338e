// A later version takes the fields of the version before it, in their order, followed by its new ones;
// these classes are the exceptions, and the order of their initializer arguments must show each one.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Source/Events/Schema/EventSchemaTables.h"
#include "Tests/Source/Events/Schema/TestSupport.h"

namespace Events::Schema {
namespace {

using Testing::ClassNamed;
using Testing::FieldOf;
using Testing::Keywords;

struct Insertion {
  std::string_view className;
  std::vector<std::string_view> inserted;  // a run of new keywords...
  std::string_view after;                  // ...standing right after this inherited one
};

const std::vector<Insertion>& Insertions() {
  static const std::vector<Insertion> kInsertions = {
      {"QVEventAgentOnlineMacV1", {"ConfigIDBase", "ConfigIDBuild", "ConfigIDPlatform"}, "TargetFileName"},
      {"QVEventAgentOnlineMacV5", {"CpuFeaturesMask"}, "AgentLocalTime"},
      {"QVEventFileInfoMacV3", {"ExecutableBinary", "ExecutableScript"}, "ContextThreadId"},
      {"QVEventSignInfoWithContextMacV2", {"SignatureErrorState"}, "SHA256HashData"},
      {"QVEventSignInfoWithContextMacV3", {"SignInfoFlags"}, "SignatureErrorState"},
      {"QVEventOsVersionInfoMacV3", {"AgentVersion"}, "MinorVersion"},
      {"QVEventKextUnloadMacV2", {"BlockingContext"}, "BundleID"},
      {"QVEventPeFileWrittenMacV2", {"Size"}, "SHA256HashData"},
      {"QVEventJarFileWrittenMacV2", {"Size"}, "SHA256HashData"},
      {"QVEventSensorHeartbeatMacV4", {"SensorStateBitMap"}, "NetworkContainmentState"},
      {"QVEventLocalPeFileWrittenMacV2", {"Size"}, "SHA256HashData"},
      {"QVEventNewScriptWrittenMacV2", {"Size"}, "SHA256HashData"},
      {"QVEventQuarantineFileMacV4", {"PatternId"}, "ImageFileName"},
      {"QVEventQuarantinedFileMacV2", {"QuarantinedFileExtendedState"}, "ImageFileName"},
      {"QVEventQuarantinedFileMacV5", {"PatternId"}, "QuarantinedFileExtendedState"},
      {"QVEventQuarantinedFileStateMacV2", {"QuarantinedFileExtendedState"}, "QuarantinedFileState"},
      {"QVEventLocalQuarantinedFileMacV2", {"QuarantinedFileExtendedState"}, "ImageFileName"},
      {"QVEventLocalQuarantinedFileMacV5", {"PatternId"}, "QuarantinedFileExtendedState"},
      {"QVEventMachOFileWrittenMacV2", {"Size"}, "SHA256HashData"},
      {"QVEventMachOFileWrittenMacV3", {"MachOSubType"}, "Size"},
      {"QVEventLfoUploadDataCompleteMacV3", {"Size"}, "UploadId"},
      {"QVEventLocalFileInfoMacV3", {"ExecutableBinary", "ExecutableScript"}, "ContextThreadId"},
      {"QVEventNetworkDataIP4MacV4", {"InContext"}, "ConnectionDirection"},
      {"QVEventNetworkDataIP6MacV4", {"InContext"}, "ConnectionDirection"},
  };
  return kInsertions;
}

TEST(InitializerOrder, EachInsertionStandsRightAfterItsInheritedField) {
  ASSERT_EQ(Insertions().size(), 24u);
  for (const auto& ins : Insertions()) {
    SCOPED_TRACE(std::string(ins.className));
    const EventClassInfo* c = ClassNamed(ins.className);
    ASSERT_NE(c, nullptr);
    const EventClassInfo* parent = FindEventClass(c->superclassId);
    ASSERT_NE(parent, nullptr);
    const auto mine = Keywords(*c);
    const auto inherited = Keywords(*parent);

    auto at = std::ranges::find(mine, ins.after);
    ASSERT_NE(at, mine.end());
    ASSERT_GE(mine.end() - at, static_cast<long>(ins.inserted.size()) + 1);
    EXPECT_TRUE(std::equal(ins.inserted.begin(), ins.inserted.end(), at + 1));
    for (auto k : ins.inserted) {
      EXPECT_EQ(std::ranges::find(inherited, k), inherited.end()) << k << " is not new";
      EXPECT_EQ(FieldOf(*c, k)->firstIn, c->eventId) << k;
    }
    // It is an insertion: an inherited field still follows the run.
    const auto next = at + 1 + static_cast<long>(ins.inserted.size());
    ASSERT_NE(next, mine.end());
    EXPECT_NE(std::ranges::find(inherited, *next), inherited.end());

    // The inherited fields keep their order, and any other new field comes after all of them.
    std::vector<std::string_view> kept;
    std::size_t lastInherited = 0;
    for (std::size_t i = 0; i < mine.size(); ++i) {
      if (std::ranges::find(inherited, mine[i]) != inherited.end()) {
        kept.push_back(mine[i]);
        lastInherited = i;
      }
    }
    EXPECT_EQ(kept, inherited);
    for (std::size_t i = 0; i < mine.size(); ++i) {
      const bool isNew = std::ranges::find(inherited, mine[i]) == inherited.end();
      const bool inRun = std::ranges::find(ins.inserted, mine[i]) != ins.inserted.end();
      if (isNew && !inRun) {
        EXPECT_GT(i, lastInherited) << mine[i];
      }
    }
  }
}

struct Move {
  std::string_view before;  // the version that still has the field in its old place (optional)
  std::string_view mover;   // the version that moves it and defines its getter again (required)
  std::string_view keyword;
  std::string_view oldAfter;  // what the field followed before the move (empty: it was last)
  std::string_view newAfter;  // what it follows after the move
  std::string_view newBefore;
};

TEST(InitializerOrder, MovedFieldsChangePlaceAndBecomeRequired) {
  const Move moves[] = {
      {"QVEventProcessStartPolicyQueryMacV2", "QVEventProcessStartPolicyQueryMacV3", "TargetFileName",
       "BlockingClassId", "FilterId", "BlockingClassId"},
      {"QVEventBwfResponseMacV3", "QVEventBwfResponseMacV4", "TargetFileName", "PatternId", "QueryResult",
       "SHA256HashData"},
  };
  for (const auto& m : moves) {
    SCOPED_TRACE(std::string(m.mover));
    const EventClassInfo* before = ClassNamed(m.before);
    const EventClassInfo* mover = ClassNamed(m.mover);
    ASSERT_NE(before, nullptr);
    ASSERT_NE(mover, nullptr);
    ASSERT_EQ(mover->superclassId, before->eventId);

    const auto old = Keywords(*before);
    auto at = std::ranges::find(old, m.keyword);
    ASSERT_NE(at, old.end());
    ASSERT_NE(at, old.begin());
    EXPECT_EQ(*(at - 1), m.oldAfter);
    EXPECT_TRUE(FieldOf(*before, m.keyword)->optional);

    const auto now = Keywords(*mover);
    auto moved = std::ranges::find(now, m.keyword);
    ASSERT_NE(moved, now.end());
    ASSERT_NE(moved, now.begin());
    ASSERT_NE(moved + 1, now.end());
    EXPECT_EQ(*(moved - 1), m.newAfter);
    EXPECT_EQ(*(moved + 1), m.newBefore);
    EXPECT_FALSE(FieldOf(*mover, m.keyword)->optional);
    EXPECT_EQ(FieldOf(*mover, m.keyword)->firstIn, mover->eventId);

    // Later versions keep the new place and the required getter of the mover.
    for (const auto& c : EventClasses()) {
      if (c.family != mover->family || c.version <= mover->version) continue;
      SCOPED_TRACE(std::string(c.className));
      const ClassField* f = FieldOf(c, m.keyword);
      ASSERT_NE(f, nullptr);
      EXPECT_FALSE(f->optional);
      EXPECT_EQ(f->firstIn, mover->eventId);
      const auto later = Keywords(c);
      auto pos = std::ranges::find(later, m.keyword);
      EXPECT_EQ(*(pos - 1), m.newAfter);
    }
  }
}

TEST(InitializerOrder, ClassesOutsideTheExceptionsAppendTheirNewFields) {
  // Every other plain class of a family takes its parent's fields first, in their order.
  std::vector<std::string_view> exceptions;
  for (const auto& ins : Insertions()) exceptions.push_back(ins.className);
  exceptions.push_back("QVEventProcessStartPolicyQueryMacV3");
  exceptions.push_back("QVEventBwfResponseMacV4");
  int checked = 0;
  for (const auto& c : EventClasses()) {
    if (c.superclassId == 0 || c.error || std::ranges::find(exceptions, c.className) != exceptions.end()) continue;
    SCOPED_TRACE(std::string(c.className));
    const auto parent = Keywords(*FindEventClass(c.superclassId));
    const auto mine = Keywords(c);
    ASSERT_GE(mine.size(), parent.size());
    EXPECT_TRUE(std::equal(parent.begin(), parent.end(), mine.begin()));
    ++checked;
  }
  EXPECT_EQ(checked, 251 - 130 - 2 - 26);
}

}  // namespace
}  // namespace Events::Schema
