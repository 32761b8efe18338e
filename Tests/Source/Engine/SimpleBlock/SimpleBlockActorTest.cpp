// The simple block actor: which records it denies, what it reports, and that a BlockingContext value
// naming no live record of this process is never written through.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "Source/Core/Filters/DecisionRecords.h"
#include "Source/Engine/SimpleBlock/SimpleBlockActor.h"
#include "Tests/Source/Core/Events/FieldEvent.h"
#include "Tests/Source/Core/Events/RecordingBus.h"

namespace {

using Actors::SimpleBlockActor;
using Bus = EventsTest::RecordingBus;
using F = SimpleBlockActor::Fields;
using Record = std::array<std::uint8_t, 32>;

constexpr _QV_EVENT_TYPE kPreBlockFile = 0x110001F2;  // PreBlockFileContextEventMacV2
constexpr _QV_EVENT_TYPE kKextUnload = 0x1100018A;

Record MakeRecord(std::uint8_t kind, std::uint32_t kind1Flags = 0, std::uint32_t kind2Flags = 0,
                  std::uint16_t size = 32, std::uint8_t signature = 0xD0) {
  Record record{};
  record[0] = signature;
  record[1] = kind;
  std::memcpy(record.data() + 2, &size, 2);
  const std::uint32_t status = 0;
  std::memcpy(record.data() + 8, &status, 4);
  std::memcpy(record.data() + 24, &kind1Flags, 4);
  std::memcpy(record.data() + 28, &kind2Flags, 4);
  return record;
}

std::uint32_t U32At(const Record& record, std::size_t offset) {
  std::uint32_t value;
  std::memcpy(&value, record.data() + offset, 4);
  return value;
}

class SimpleBlockActorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IComponent* component = nullptr;
    ASSERT_EQ(SimpleBlockActor::CreateInstance(nullptr, &component), STATUS_SUCCESS);
    void* receiver = nullptr;
    ASSERT_EQ(component->QueryInterface(IEventReceiver::kInterfaceId, &receiver), STATUS_SUCCESS);
    void* other = &receiver;
    EXPECT_EQ(component->QueryInterface(IConfigurable::kInterfaceId, &other), STATUS_NOINTERFACE);
    component->Release();
    actor_ = static_cast<IEventReceiver*>(receiver);
  }
  void TearDown() override { actor_->Release(); }

  // Delivers an event of `type` whose BlockingContext is `handle`, with the process id unless told not.
  void Deliver(_QV_EVENT_TYPE type, std::uint64_t handle, bool withProcessId = true) {
    handle_ = handle;
    EventsTest::FieldEvent event(type);
    event.Put(F::kBlockingContext, &handle_).Put(F::kSha256, &sha_).Put(F::kTargetFileName, &name_);
    if (withProcessId) event.Put(F::kTargetProcessId, &pid_);
    _EVENTBUS_CONTEXT context{&bus_, nullptr};
    EXPECT_EQ(actor_->ProcessEvent(&context, &event, 0), STATUS_SUCCESS);
  }

  Bus bus_;
  IEventReceiver* actor_ = nullptr;
  std::uint64_t handle_ = 0;
  std::uint64_t pid_ = 555;
  std::array<std::uint8_t, 32> shaBytes_{1, 2, 3};
  _SIZED_BUFFER sha_{32, shaBytes_.data()};
  std::u16string nameText_ = u"/Applications/Thing.app";
  UNICODE_STRING name_{static_cast<std::uint16_t>(nameText_.size() * 2),
                       static_cast<std::uint16_t>(nameText_.size() * 2), nameText_.data()};
};

TEST_F(SimpleBlockActorTest, DeniesAnUndecidedRecordOfEitherKindAndReportsIt) {
  for (std::uint8_t kind : {1, 2}) {
    SCOPED_TRACE(static_cast<int>(kind));
    bus_.Clear();
    Record record = MakeRecord(kind, 0x4, 0x4);  // other bits are kept
    const std::uint64_t handle = Filter::RegisterDecisionRecord(record.data(), record.size());
    ASSERT_NE(handle, 0u);
    Deliver(kPreBlockFile, handle);
    Filter::UnregisterDecisionRecord(handle);
    EXPECT_EQ(U32At(record, kind == 1 ? 24 : 28), 0x7u);
    EXPECT_EQ(U32At(record, kind == 1 ? 28 : 24), 0x4u) << "the other kind's flags are untouched";
    EXPECT_EQ(U32At(record, 8), static_cast<std::uint32_t>(STATUS_ACCESS_DENIED));
    const auto thrown = bus_.Thrown();
    ASSERT_EQ(thrown.size(), 1u);
    EXPECT_EQ(thrown[0]->GetEventType(), SimpleBlockActor::kModuleBlockedType);
    EXPECT_EQ(*Bus::Field<std::uint64_t>(thrown[0], F::kTargetProcessId), pid_);
    EXPECT_EQ(Bus::Bytes(thrown[0], F::kSha256), std::vector<std::uint8_t>(shaBytes_.begin(), shaBytes_.end()));
    ASSERT_NE(Bus::Field<_SIZED_BUFFER>(thrown[0], F::kMd5), nullptr);
    EXPECT_TRUE(Bus::Bytes(thrown[0], F::kMd5).empty());
    EXPECT_EQ(Bus::Text(thrown[0], F::kTargetFileName), nameText_);
    EXPECT_EQ(Bus::Field<std::uint32_t>(thrown[0], F::kSessionId), nullptr);
    EXPECT_GT(*Bus::Field<std::int64_t>(thrown[0], F::kContextTimeStamp), 132223104000000000);
  }
}

TEST_F(SimpleBlockActorTest, LeavesDecidedInvalidAndUnknownRecordsAlone) {
  struct Case {
    const char* what;
    Record record;
    std::size_t registeredLength;
  };
  const std::vector<Case> cases = {
      {"already decided (kind 1)", MakeRecord(1, 0x1), 32},
      {"already decided (kind 2)", MakeRecord(2, 0, 0x3), 32},
      {"kind 3", MakeRecord(3), 32},
      {"kind 0", MakeRecord(0), 32},
      {"signature 0xD1", MakeRecord(1, 0, 0, 32, 0xD1), 32},
      {"size 31", MakeRecord(1, 0, 0, 31), 32},
      {"size larger than the registered record", MakeRecord(1, 0, 0, 64), 32},
      {"registered shorter than a record", MakeRecord(1), 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Record record = c.record;
    const Record before = record;
    const std::uint64_t handle = Filter::RegisterDecisionRecord(record.data(), c.registeredLength);
    Deliver(kPreBlockFile, handle);
    Filter::UnregisterDecisionRecord(handle);
    EXPECT_EQ(record, before);
  }
  EXPECT_TRUE(bus_.Thrown().empty());

  // A value that names no live record: never used as an address (this one would be a wild write).
  Record record = MakeRecord(1);
  const Record before = record;
  Deliver(kPreBlockFile, reinterpret_cast<std::uintptr_t>(record.data()));
  const std::uint64_t handle = Filter::RegisterDecisionRecord(record.data(), record.size());
  Filter::UnregisterDecisionRecord(handle);
  Deliver(kPreBlockFile, handle);  // unregistered: its owner may have freed it
  Deliver(kPreBlockFile, 0);
  EXPECT_EQ(record, before);
  EXPECT_TRUE(bus_.Thrown().empty());
}

TEST_F(SimpleBlockActorTest, KextUnloadIsDeniedSilentlyAndAnEventWithoutProcessIsNotReported) {
  Record unload = MakeRecord(1);
  std::uint64_t handle = Filter::RegisterDecisionRecord(unload.data(), unload.size());
  Deliver(kKextUnload, handle);
  Filter::UnregisterDecisionRecord(handle);
  EXPECT_EQ(U32At(unload, 24), 0x3u);
  EXPECT_TRUE(bus_.Thrown().empty());

  Record anonymous = MakeRecord(2);
  handle = Filter::RegisterDecisionRecord(anonymous.data(), anonymous.size());
  Deliver(kPreBlockFile, handle, false);
  EXPECT_EQ(U32At(anonymous, 28), 0x3u);
  EXPECT_TRUE(bus_.Thrown().empty());

  // Not needed on the bus: denied, not reported.
  Filter::UnregisterDecisionRecord(handle);
  bus_.SetNotNeeded(SimpleBlockActor::kModuleBlockedType);
  Record unneeded = MakeRecord(1);
  handle = Filter::RegisterDecisionRecord(unneeded.data(), unneeded.size());
  Deliver(kPreBlockFile, handle);
  Filter::UnregisterDecisionRecord(handle);
  EXPECT_EQ(U32At(unneeded, 24), 0x3u);
  EXPECT_TRUE(bus_.Thrown().empty());
}

// Two actors deciding one record at once: exactly one decides and reports.
TEST(SimpleBlockActorConcurrency, OneDeciderWinsEachRecord) {
  Bus bus;
  IComponent* first = nullptr;
  IComponent* second = nullptr;
  ASSERT_EQ(SimpleBlockActor::CreateInstance(nullptr, &first), STATUS_SUCCESS);
  ASSERT_EQ(SimpleBlockActor::CreateInstance(nullptr, &second), STATUS_SUCCESS);
  std::uint64_t pid = 1;
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    Record record = MakeRecord(1);
    std::uint64_t handle = Filter::RegisterDecisionRecord(record.data(), record.size());
    std::atomic<bool> go{false};
    auto decide = [&](IComponent* component) {
      void* receiver = nullptr;
      ASSERT_EQ(component->QueryInterface(IEventReceiver::kInterfaceId, &receiver), STATUS_SUCCESS);
      EventsTest::FieldEvent event(kPreBlockFile);
      event.Put(F::kBlockingContext, &handle).Put(F::kTargetProcessId, &pid);
      _EVENTBUS_CONTEXT context{&bus, nullptr};
      while (!go.load()) std::this_thread::yield();
      static_cast<IEventReceiver*>(receiver)->ProcessEvent(&context, &event, 0);
      static_cast<IEventReceiver*>(receiver)->Release();
    };
    std::thread a(decide, first);
    std::thread b(decide, second);
    go = true;
    a.join();
    b.join();
    Filter::UnregisterDecisionRecord(handle);
    ASSERT_EQ(U32At(record, 24), 0x3u);
  }
  EXPECT_EQ(bus.Thrown().size(), static_cast<std::size_t>(kRounds));
  first->Release();
  second->Release();
}

// Owners unregister and free their records while deciders look the same handles up: a decider must
// either write the record while it is live or find nothing, never write freed memory (ASan watches).
TEST(SimpleBlockActorConcurrency, RecordsFreedRightAfterUnregisteringAreNeverWritten) {
  Bus bus;
  IComponent* component = nullptr;
  ASSERT_EQ(SimpleBlockActor::CreateInstance(nullptr, &component), STATUS_SUCCESS);
  void* receiver = nullptr;
  ASSERT_EQ(component->QueryInterface(IEventReceiver::kInterfaceId, &receiver), STATUS_SUCCESS);
  component->Release();
  auto* actor = static_cast<IEventReceiver*>(receiver);

  constexpr int kRecords = 3000;
  std::atomic<std::uint64_t> current{0};
  std::atomic<std::uint64_t> looked{0};  // the handle a decider last finished looking up
  std::atomic<bool> done{false};
  std::atomic<int> denied{0};
  auto decider = [&] {
    std::uint64_t pid = 7;
    while (!done.load()) {
      std::uint64_t handle = current.load();
      // Also one that was just taken away, and one not yet given out.
      for (std::uint64_t h : {handle, handle - 1, handle + 1}) {
        EventsTest::FieldEvent event(kKextUnload);  // denied without a report: the bus stays small
        event.Put(F::kBlockingContext, &h).Put(F::kTargetProcessId, &pid);
        _EVENTBUS_CONTEXT context{&bus, nullptr};
        actor->ProcessEvent(&context, &event, 0);
      }
      looked.store(handle);
    }
  };
  std::thread a(decider);
  std::thread b(decider);
  for (int i = 0; i < kRecords; ++i) {
    auto* record = new Record(MakeRecord(1 + i % 2));
    const std::uint64_t handle = Filter::RegisterDecisionRecord(record->data(), record->size());
    ASSERT_NE(handle, 0u);
    current = handle;
    // Until a decider has looked this handle up once: the other may still be at it while it goes. A
    // wait on that, not a count of yields, which a loaded machine turns into whole time slices.
    while (looked.load() != handle) std::this_thread::yield();
    Filter::UnregisterDecisionRecord(handle);
    if (U32At(*record, i % 2 == 0 ? 24 : 28) == 0x3u) ++denied;
    delete record;  // at once: no decider may touch it any more
  }
  done = true;
  a.join();
  b.join();
  EXPECT_TRUE(bus.Thrown().empty()) << "an unload is denied silently";
  RecordProperty("denied", denied.load());
  actor->Release();
}

}  // namespace
