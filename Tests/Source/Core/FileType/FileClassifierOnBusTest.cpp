// The classifier on a real bus, with no bus of its own installed: a configuration-loaded event delivered
// to it makes one add-module-tags event per entry, built by the populator and thrown on the delivering
// bus, where the route of 0x108001A2 hands it to a receiver.

#include <gtest/gtest.h>

#include <vector>

#include "Source/Core/Events/PopulateEvent.h"
#include "Source/Core/FileType/FileClassifier.h"
#include "Source/Core/Tags/TagSet.h"
#include "Tests/Source/Core/EventBus/BusFixture.h"
#include "Tests/Source/Core/FileType/ClassifierBlobBuilder.h"

namespace {

using namespace BusTest;
using Classification::kAddModuleTagsEventId;

struct Received {
  std::uint32_t type;
  std::vector<std::uint8_t> hash;
  std::uint32_t tagCount;
};

class FileClassifierOnBus : public BusFixture {
 protected:
  std::vector<Com::ClassTableRow> Classes() override {
    auto rows = TestClasses();
    rows.push_back({ClassIds::kPopulateEvent, "Events::PopulateEvent", &Events::PopulateEvent::Create});
    rows.push_back({ClassIds::kTagSet, "Tags::TagSet", &Tags::TagSet::CreateInstance});
    return rows;
  }

  NTSTATUS BuildWithTagRoute() {
    TestConfig c = Simple(1, {{0, {Op(1, 0)}, {}}}, {{kAddModuleTagsEventId, {0}}});
    c.classes.push_back(ClassIds::kPopulateEvent);
    c.classes.push_back(ClassIds::kTagSet);
    c.fieldTypes.assign(338, 0);
    c.fieldTypes[46] = 0x4000;   // sized buffer
    c.fieldTypes[337] = 0x8817;  // tag collection
    c.events = {{kAddModuleTagsEventId, 0, 0, {{46, 1, 0}, {337, 2, 0}}}};
    return Build(c);
  }

  std::vector<Received> received_;
};

TEST_F(FileClassifierOnBus, ConfigurationLoadedThrowsTagEventsOnTheDeliveringBus) {
  ASSERT_EQ(BuildWithTagRoute(), STATUS_SUCCESS);
  probe_.onDeliver = [&](int, _EVENTBUS_CONTEXT*, IEvent* event, std::uint64_t) {
    Received r{event->GetEventType(), {}, 0};
    if (const auto* hash = static_cast<const _SIZED_BUFFER*>(event->GetFieldPointer(46))) {
      r.hash.assign(hash->Buffer, hash->Buffer + hash->Length);
    }
    if (auto* const* tags = static_cast<IComponent* const*>(event->GetFieldPointer(337)); tags && *tags) {
      static_cast<Tags::ITagCollection*>(*tags)->GetTagCount(&r.tagCount);
    }
    received_.push_back(std::move(r));
  };
  ClassifierBlobs::Builder blob({{{1, 2}, std::vector<std::uint8_t>(32, 0xAA)}, {{700}, {0xBB, 0xCC}}});
  auto* classifier = new Classification::FileClassifier(context_);
  ASSERT_EQ(classifier->SetConfiguration(blob.Data(), blob.Length()), STATUS_SUCCESS);
  _EVENTBUS_CONTEXT delivery{busInterface_, nullptr};
  auto* receiver = static_cast<IEventReceiver*>(classifier);

  // Its own tag events and other events start nothing.
  for (std::uint32_t type : {kAddModuleTagsEventId, 0x11000237u}) {
    IEvent* other = TestEvent::Make(type);
    EXPECT_EQ(receiver->ProcessEvent(&delivery, other, 0), STATUS_SUCCESS);
    other->Release();
  }
  EXPECT_TRUE(received_.empty());

  IEvent* loaded = TestEvent::Make(0x100000AA);
  EXPECT_EQ(receiver->ProcessEvent(&delivery, loaded, 0), STATUS_SUCCESS);
  loaded->Release();
  ASSERT_EQ(received_.size(), 2u);
  EXPECT_EQ(received_[0].type, kAddModuleTagsEventId);
  EXPECT_EQ(received_[0].hash, std::vector<std::uint8_t>(32, 0xAA));
  EXPECT_EQ(received_[0].tagCount, 2u);
  EXPECT_EQ(received_[1].hash, (std::vector<std::uint8_t>{0xBB, 0xCC}));
  EXPECT_EQ(received_[1].tagCount, 1u);
  classifier->Release();
}

}  // namespace
