#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "Platform/Clock/Clock.h"
#include "Tests/Source/Core/Channels/ChannelTestSupport.h"

namespace {

using namespace ChannelTest;
using Lines = std::vector<std::string>;

// A rundown event whose reason and channel a test may change.
struct RundownEvent {
  RundownEvent(std::uint16_t r, std::uint32_t c) : reason(r), channel(c) {
    event.Set(Vuvazariv::kChannelRundownReasonField, &reason);
    event.Set(Vuvazariv::kChannelIdField, &channel);
  }
  RundownEvent(const RundownEvent&) = delete;
  RundownEvent& operator=(const RundownEvent&) = delete;
  FieldEvent event{Vuvazariv::kChannelProcessorRundownEventId};
  std::uint16_t reason;
  std::uint32_t channel;
};

// Channels 40 and 41 carry generic files (no tag channel has those ids).
constexpr std::uint32_t kGeneric = 40;
constexpr std::uint32_t kOtherGeneric = 41;

// A tag file of channel 1 whose one added module hash is filled with its end version, so the order
// in which files apply shows in the thrown events.
Bytes MarkedTagFile(std::uint32_t start, std::uint32_t end) {
  return TagFile(1, start, end).Add({{{start}, Filled(32, static_cast<std::uint8_t>(end))}}).Build();
}

class ChannelProcessorTest : public ChannelFixture {
 protected:
  std::string SizeOf(const Bytes& b) { return std::to_string(b.size()); }
  bool Exists(const std::string& name) const { return std::filesystem::exists(PathOf(name)); }

  // Expects the add events of the marked tag files ending at `ends`, in that order, and then the
  // version-required event.
  void ExpectMarkedTagFilesApplied(const std::vector<std::uint8_t>& ends) {
    const auto thrown = bus_.Take();
    ASSERT_EQ(thrown.size(), ends.size() + 1);
    for (std::size_t i = 0; i < ends.size(); ++i) EXPECT_EQ(thrown[i].hash, Filled(32, ends[i])) << i;
    EXPECT_EQ(thrown.back().type, Vuvazariv::kChannelVersionRequiredEventId);
  }
  // Downloads the generic files 0-10 and 10-20, which apply at once.
  void DownloadBaseAndDelta(Consumer& consumer) {
    ASSERT_EQ(Download(GenericFile(kGeneric, 0, 10)), STATUS_SUCCESS);
    ASSERT_EQ(Download(GenericFile(kGeneric, 10, 20)), STATUS_SUCCESS);
    consumer.Take();
    bus_.Take();
  }
  // Activates the channel of DownloadBaseAndDelta and expects both files applied again, in order.
  void ExpectActivationAppliesBaseAndDelta(Consumer& consumer) {
    std::uint32_t reached = 0;
    ASSERT_EQ(lightning_->ActivateChannel(&bus_, kGeneric, &reached), STATUS_SUCCESS);
    EXPECT_EQ(reached, 20u);
    const std::string size = SizeOf(GenericFile(kGeneric, 0, 10));
    EXPECT_EQ(consumer.Take(), (Lines{"file 40 0-10 " + size, "file 40 10-20 " + size, "uptodate 40 20"}));
  }
};

TEST_F(ChannelProcessorTest, AnswersItsInterfacesAndIsOnePerProcess) {
  void* out = nullptr;
  for (std::uint32_t iid : {1000u, 1004u, 1011u, 2200u, 2203u}) {
    ASSERT_EQ(lightning_->QueryInterface(iid, &out), STATUS_SUCCESS) << iid;
    static_cast<IComponent*>(out)->Release();
  }
  for (std::uint32_t iid : {1001u, 2202u}) {
    out = &out;
    EXPECT_EQ(lightning_->QueryInterface(iid, &out), STATUS_NOINTERFACE) << iid;
    EXPECT_EQ(out, nullptr);
  }
  void* again = nullptr;
  ASSERT_EQ(Com::CreateClassInstance(context_, ClassIds::kChannelProcessor, 2200, &again), STATUS_SUCCESS);
  EXPECT_EQ(again, lightning_);
  static_cast<IComponent*>(again)->Release();
}

TEST_F(ChannelProcessorTest, ADownloadedBaseFileIsKeptAppliedAndAnnouncedToItsChannelOnly) {
  Consumer mine, other;
  void* a = Register(kGeneric, mine);
  void* b = Register(kOtherGeneric, other);
  const Bytes base = GenericFile(kGeneric, 0, 10, "base");
  ASSERT_EQ(Download(base), STATUS_SUCCESS);
  EXPECT_EQ(mine.Take(), (Lines{"file 40 0-10 " + SizeOf(base), "uptodate 40 10"}));
  EXPECT_TRUE(other.Take().empty());
  const auto thrown = bus_.Take();
  ASSERT_EQ(thrown.size(), 1u);
  EXPECT_TRUE(IsVersionRequired(thrown[0], kGeneric, 10, 0));
  EXPECT_EQ(Active(kGeneric), 10u);
  EXPECT_EQ(Available(kGeneric), 10u);
  EXPECT_EQ(Active(kOtherGeneric), 0u);
  EXPECT_EQ(registration_->UnregisterChannelNotification(a), STATUS_SUCCESS);
  EXPECT_EQ(registration_->UnregisterChannelNotification(b), STATUS_SUCCESS);
}

TEST_F(ChannelProcessorTest, FilesApplyInVersionOrderAndADeltaAheadIsOnlyKept) {
  // Tag files: each one's add event carries its own hash, so the order shows.
  ASSERT_EQ(Download(MarkedTagFile(0, 10)), STATUS_SUCCESS);
  ASSERT_EQ(lightning_->SetRequestedChannelVersion(1, 30), STATUS_SUCCESS);
  bus_.Take();

  // 20-30 cannot follow 10: its record is kept and the version still missing is asked for.
  ASSERT_EQ(Download(MarkedTagFile(20, 30)), STATUS_SUCCESS);
  auto thrown = bus_.Take();
  ASSERT_EQ(thrown.size(), 1u);
  EXPECT_TRUE(IsVersionRequired(thrown[0], 1, 10, 30));
  EXPECT_EQ(Active(1), 10u);
  EXPECT_EQ(Available(1), 10u);

  // 10-20 fills the gap: both apply in order, the kept one read back from the base directory.
  ASSERT_EQ(Download(MarkedTagFile(10, 20)), STATUS_SUCCESS);
  thrown = bus_.Take();
  ASSERT_EQ(thrown.size(), 3u);
  EXPECT_EQ(thrown[0].hash, Filled(32, 20));
  EXPECT_EQ(thrown[1].hash, Filled(32, 30));
  EXPECT_TRUE(IsVersionRequired(thrown[2], 1, 30, 30));
  EXPECT_EQ(Active(1), 30u);
  EXPECT_EQ(Available(1), 30u);
}

TEST_F(ChannelProcessorTest, ADeltaAheadOfTheBaseIsAcceptedAndAppliedWhenTheBaseArrives) {
  // The channel has applied nothing: the delta is kept, and there is no version to ask for yet.
  ASSERT_EQ(Download(MarkedTagFile(10, 20)), STATUS_SUCCESS);
  EXPECT_TRUE(bus_.Take().empty());
  EXPECT_EQ(Active(1), 0u);

  ASSERT_EQ(Download(MarkedTagFile(0, 10)), STATUS_SUCCESS);
  ExpectMarkedTagFilesApplied({10, 20});
  EXPECT_EQ(Active(1), 20u);
}

TEST_F(ChannelProcessorTest, CleanUpKeepsTheFilesOfKeptRecordsNotYetApplied) {
  ASSERT_EQ(Download(MarkedTagFile(0, 10)), STATUS_SUCCESS);
  ASSERT_EQ(Download(MarkedTagFile(20, 30)), STATUS_SUCCESS);  // kept, waiting for 10-20
  const std::string stale = FileName(1, 3, 4);                 // no record names it
  Place(stale, GenericFile(1, 3, 4));

  // Two days later the next start activates the channel from its base file, which cleans up.
  ReleaseProcessor();
  ASSERT_EQ(QvRegistryFinalize(), STATUS_SUCCESS);
  ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
  CreateProcessor();
  Platform::ManualClock clock(Platform::TicksFromSeconds(1000), timespec{std::time(nullptr) + 2 * 86400, 0});
  Platform::ScopedCurrentClock installed(clock);
  std::uint32_t reached = 0;
  ASSERT_EQ(lightning_->ActivateChannel(&bus_, 1, &reached), STATUS_SUCCESS);
  EXPECT_EQ(reached, 10u);
  EXPECT_FALSE(Exists(stale));
  EXPECT_TRUE(Exists(FileName(1, 20, 30)));

  // The gap arrives: both files apply and the channel reaches what its records promise.
  bus_.Take();
  ASSERT_EQ(Download(MarkedTagFile(10, 20)), STATUS_SUCCESS);
  ExpectMarkedTagFilesApplied({20, 30});
  EXPECT_EQ(Active(1), 30u);
}

TEST_F(ChannelProcessorTest, AGenericFileReplacesTheRecordsThatFollowedItsEnd) {
  Consumer consumer;
  void* handle = Register(kGeneric, consumer);
  ASSERT_EQ(Download(GenericFile(kGeneric, 0, 10)), STATUS_SUCCESS);
  ASSERT_EQ(Download(GenericFile(kGeneric, 20, 30)), STATUS_SUCCESS);
  consumer.Take();
  bus_.Take();
  const Bytes gap = GenericFile(kGeneric, 10, 20, "gap");
  ASSERT_EQ(Download(gap), STATUS_SUCCESS);
  EXPECT_EQ(consumer.Take(), (Lines{"file 40 10-20 " + SizeOf(gap), "uptodate 40 20"}));
  EXPECT_EQ(Available(kGeneric), 20u);
  registration_->UnregisterChannelNotification(handle);
}

TEST_F(ChannelProcessorTest, AFreshProcessorAppliesTheKeptFilesInOrder) {
  Consumer consumer;
  DownloadBaseAndDelta(consumer);
  // As at the next start: a new processor over the registry file.
  ReleaseProcessor();
  ASSERT_EQ(QvRegistryFinalize(), STATUS_SUCCESS);
  ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
  CreateProcessor();
  EXPECT_EQ(Active(kGeneric), 0u);
  void* handle = Register(kGeneric, consumer);
  ExpectActivationAppliesBaseAndDelta(consumer);
  registration_->UnregisterChannelNotification(handle);
}

TEST_F(ChannelProcessorTest, ActivationBeyondThePathStartsOverFromTheBaseAndCleansUpOldFiles) {
  Consumer consumer;
  void* handle = Register(kGeneric, consumer);
  DownloadBaseAndDelta(consumer);

  const std::string stale = FileName(kGeneric, 3, 4);
  const std::string young = FileName(kGeneric, 30, 31);
  const std::string otherChannel = FileName(kOtherGeneric, 0, 1);
  for (const auto& name : {stale, young, otherChannel}) Place(name, GenericFile(kGeneric, 1, 2));
  // The clock stands a day and 100 s after the files were written; the young file is 200 s newer.
  const std::time_t now = std::time(nullptr);
  const timespec youngTimes[2] = {{now + 200, 0}, {now + 200, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, PathOf(young).c_str(), youngTimes, 0), 0);
  Platform::ManualClock clock(Platform::TicksFromSeconds(1000), timespec{now + 86400 + 100, 0});
  Platform::ScopedCurrentClock installed(clock);

  ExpectActivationAppliesBaseAndDelta(consumer);
  EXPECT_FALSE(Exists(stale));
  EXPECT_TRUE(Exists(young));
  EXPECT_TRUE(Exists(otherChannel));
  EXPECT_TRUE(Exists(FileName(kGeneric, 0, 10)));  // applied now, however old
  EXPECT_TRUE(Exists(FileName(kGeneric, 10, 20)));
  registration_->UnregisterChannelNotification(handle);
}

TEST_F(ChannelProcessorTest, ActivationInsideThePathAppliesOnlyWhatFollowsWithoutCleanUp) {
  ASSERT_EQ(Download(MarkedTagFile(0, 12)), STATUS_SUCCESS);  // applied: the channel is at 12
  ASSERT_EQ(Download(MarkedTagFile(0, 10)), STATUS_SUCCESS);  // kept only
  ASSERT_EQ(Download(MarkedTagFile(10, 20)), STATUS_SUCCESS);
  ASSERT_EQ(Active(1), 12u);
  bus_.Take();
  const std::string stale = FileName(1, 3, 4);
  Place(stale, GenericFile(1, 3, 4));
  Platform::ManualClock clock(Platform::TicksFromSeconds(1000), timespec{std::time(nullptr) + 2 * 86400, 0});
  Platform::ScopedCurrentClock installed(clock);

  std::uint32_t reached = 0;
  ASSERT_EQ(lightning_->ActivateChannel(&bus_, 1, &reached), STATUS_SUCCESS);
  EXPECT_EQ(reached, 20u);
  const auto thrown = bus_.Take();
  ASSERT_EQ(thrown.size(), 2u);
  EXPECT_EQ(thrown[0].hash, Filled(32, 20));  // 10-20 alone
  EXPECT_TRUE(IsVersionRequired(thrown[1], 1, 20, 0));
  EXPECT_TRUE(Exists(stale));  // no base file applied: no clean-up
}

TEST_F(ChannelProcessorTest, AFileChangedOnDiskStopsTheActivationWhereItIs) {
  Consumer consumer;
  void* handle = Register(kGeneric, consumer);
  DownloadBaseAndDelta(consumer);
  Place(FileName(kGeneric, 10, 20), GenericFile(kGeneric, 10, 20, "changed"));

  std::uint32_t reached = 0;
  EXPECT_EQ(lightning_->ActivateChannel(&bus_, kGeneric, &reached), STATUS_QV_HASH_MISMATCH);
  EXPECT_EQ(reached, 10u);
  const auto lines = consumer.Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "uptodate 40 10");
  EXPECT_EQ(Active(kGeneric), 10u);
  const auto thrown = bus_.Take();
  ASSERT_EQ(thrown.size(), 1u);
  EXPECT_TRUE(IsVersionRequired(thrown[0], kGeneric, 10, 0));
  registration_->UnregisterChannelNotification(handle);
}

TEST_F(ChannelProcessorTest, TagFilesBecomeModuleTagEventsOfTheChannelsHashKind) {
  struct Case {
    std::uint32_t channel;
    std::size_t hashSize;
    std::uint32_t addType;
    std::uint32_t removeType;
  };
  const Case cases[] = {{1, 32, 0x108001A2, 0x108001D3},
                        {18, 32, 0x108001A2, 0x108001D3},
                        {5, 16, 0x108001A6, 0x108001A7},
                        {19, 16, 0x108001A6, 0x108001A7}};
  for (const Case& c : cases) {
    const Bytes h1 = Filled(c.hashSize, 0x11), h2 = Filled(c.hashSize, 0x22), h3 = Filled(c.hashSize, 0x33);
    TagFile file(c.channel, 0, 3);
    file.Add({{{0x100000001ull, 7}, h1}, {{9}, h2}}).Remove({{{7}, h3}});
    ASSERT_EQ(Download(file.Build()), STATUS_SUCCESS) << c.channel;
    const auto thrown = bus_.Take();
    ASSERT_EQ(thrown.size(), 4u) << c.channel;
    EXPECT_EQ(thrown[0].type, c.addType);
    EXPECT_EQ(thrown[0].hash, h1);
    EXPECT_EQ(thrown[0].tags, (std::vector<std::uint64_t>{7, 0x100000001ull}));
    EXPECT_EQ(thrown[1].type, c.addType);
    EXPECT_EQ(thrown[1].hash, h2);
    EXPECT_EQ(thrown[1].tags, (std::vector<std::uint64_t>{9}));
    EXPECT_EQ(thrown[2].type, c.removeType);
    EXPECT_EQ(thrown[2].hash, h3);
    EXPECT_TRUE(IsVersionRequired(thrown[3], c.channel, 3, 0));
    EXPECT_EQ(Active(c.channel), 3u);
  }

  // Not needed on the bus: the version moves on without tag events.
  bus_.SetTagEventsNeeded(false);
  ASSERT_EQ(Download(TagFile(2, 0, 1).Add({{{5}, Filled(32, 1)}}).Build()), STATUS_SUCCESS);
  const auto quiet = bus_.Take();
  ASSERT_EQ(quiet.size(), 1u);
  EXPECT_TRUE(IsVersionRequired(quiet[0], 2, 1, 0));

  // A tag file of a channel that carries no tags is not applied.
  bus_.SetTagEventsNeeded(true);
  EXPECT_EQ(Download(TagFile(11, 0, 1).Add({{{5}, Filled(32, 1)}}).Build()), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(bus_.Take().empty());
  EXPECT_EQ(Active(11), 0u);
}

TEST_F(ChannelProcessorTest, RefusedDownloadsKeepAndApplyNothing) {
  Consumer consumer;
  void* handle = Register(kGeneric, consumer);
  Consumer tagConsumer;
  void* tagHandle = Register(1, tagConsumer);
  const Bytes good = GenericFile(kGeneric, 0, 10);
  std::filesystem::create_directories(*root_ / "Library/Other");
  std::ofstream(*root_ / "Library/Other/C-00000040-00000000-00000010.sys", std::ios::binary)
      .write(reinterpret_cast<const char*>(good.data()), static_cast<std::streamsize>(good.size()));
  Bytes overrun = TagFile(1, 0, 3).Add({{{7}, Filled(32, 1)}}).Build();
  PutLe(overrun, 36, 1000, 4);  // the add list's entry count
  Place(FileName(1, 0, 3), overrun);
  Place(FileName(kGeneric, 0, 11), good);  // a name that does not name its contents
  Place(FileName(kGeneric, 0, 10), good);

  struct Case {
    const char* what;
    std::string name;
    Bytes hash;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"traversal", "../Other/C-00000040-00000000-00000010.sys", Sha256(good), STATUS_INVALID_PARAMETER},
      {"absolute", PathOf(FileName(kGeneric, 0, 10)), Sha256(good), STATUS_INVALID_PARAMETER},
      {"tag list overrunning the file", FileName(1, 0, 3), Sha256(overrun), STATUS_UNSUCCESSFUL},
      {"name and header differ", FileName(kGeneric, 0, 11), Sha256(good), STATUS_INVALID_PARAMETER},
      {"hash of another file", FileName(kGeneric, 0, 10), Sha256(overrun), STATUS_QV_HASH_MISMATCH},
      {"hash of 31 bytes", FileName(kGeneric, 0, 10), Filled(31, 0), STATUS_INVALID_BUFFER_SIZE},
  };
  for (const Case& c : cases) EXPECT_EQ(Deliver(c.name, c.hash), c.status) << c.what;

  DownloadEvent failed(FileName(kGeneric, 0, 10), Sha256(good), 0xC0000022);
  EXPECT_EQ(Process(failed.event), STATUS_ACCESS_DENIED);
  DownloadEvent noName(FileName(kGeneric, 0, 10), Sha256(good));
  noName.event.Drop(Vuvazariv::kTargetFileNameField);
  EXPECT_EQ(Process(noName.event), STATUS_QV_REQUIRED_FIELD_MISSING);

  EXPECT_TRUE(consumer.Take().empty());
  EXPECT_TRUE(tagConsumer.Take().empty());
  EXPECT_TRUE(bus_.Take().empty());
  EXPECT_EQ(Available(kGeneric), 0u);
  EXPECT_EQ(Available(1), 0u);
  registration_->UnregisterChannelNotification(handle);
  registration_->UnregisterChannelNotification(tagHandle);
}

TEST_F(ChannelProcessorTest, RundownAsksForTheVersionsOfKnownChannels) {
  ASSERT_EQ(Download(GenericFile(kGeneric, 0, 10)), STATUS_SUCCESS);
  ASSERT_EQ(Download(GenericFile(kOtherGeneric, 0, 4)), STATUS_SUCCESS);
  ASSERT_EQ(lightning_->SetRequestedChannelVersion(kOtherGeneric, 9), STATUS_SUCCESS);
  bus_.Take();
  RundownEvent event(3, kOtherGeneric);
  auto& [rundown, reason, channel] = event;

  ASSERT_EQ(Process(rundown), STATUS_SUCCESS);
  auto thrown = bus_.Take();
  ASSERT_EQ(thrown.size(), 2u);
  EXPECT_TRUE(IsVersionRequired(thrown[0], kGeneric, 10, 0));
  EXPECT_TRUE(IsVersionRequired(thrown[1], kOtherGeneric, 4, 9));
  ASSERT_EQ(Process(rundown), STATUS_SUCCESS);  // reason 3 again: nothing
  EXPECT_TRUE(bus_.Take().empty());

  reason = 1;
  ASSERT_EQ(Process(rundown), STATUS_SUCCESS);
  thrown = bus_.Take();
  ASSERT_EQ(thrown.size(), 1u);
  EXPECT_TRUE(IsVersionRequired(thrown[0], kOtherGeneric, 4, 9));
  channel = 99;
  EXPECT_EQ(Process(rundown), STATUS_NOT_FOUND);

  reason = 2;  // any other reason: every channel again
  ASSERT_EQ(Process(rundown), STATUS_SUCCESS);
  EXPECT_EQ(bus_.Take().size(), 2u);

  rundown.Drop(Vuvazariv::kChannelRundownReasonField);
  EXPECT_EQ(Process(rundown), STATUS_QV_REQUIRED_FIELD_MISSING);
  FieldEvent unrelated(0x108001D1);
  EXPECT_EQ(Process(unrelated), STATUS_SUCCESS);
  EXPECT_TRUE(bus_.Take().empty());
}

// A receiver of the version-required event that runs on the throwing thread may call back into the
// processor and make it load another channel while a rundown walks the known ones.
TEST_F(ChannelProcessorTest, RundownSurvivesAReceiverThatLoadsAnotherChannel) {
  ASSERT_EQ(Download(GenericFile(kGeneric, 0, 10)), STATUS_SUCCESS);
  ASSERT_EQ(Download(GenericFile(kOtherGeneric, 0, 4)), STATUS_SUCCESS);
  bus_.Take();
  std::uint32_t next = 50;
  bus_.onThrow = [&](const Thrown&) {
    std::uint32_t version = 0;
    EXPECT_EQ(lightning_->GetAvailableChannelVersion(next++, &version), STATUS_SUCCESS);
  };
  RundownEvent event(2, kGeneric);
  ASSERT_EQ(Process(event.event), STATUS_SUCCESS);
  bus_.onThrow = nullptr;
  const auto thrown = bus_.Take();
  ASSERT_EQ(thrown.size(), 2u);
  EXPECT_TRUE(IsVersionRequired(thrown[0], kGeneric, 10, 0));
  EXPECT_TRUE(IsVersionRequired(thrown[1], kOtherGeneric, 4, 0));
}

TEST_F(ChannelProcessorTest, ARegistrationEndsWhenUnregisteredEvenFromItsOwnCallback) {
  Consumer once, steady;
  void* onceHandle = Register(kGeneric, once);
  void* steadyHandle = Register(kGeneric, steady);
  once.onUpToDate = [&] { EXPECT_EQ(registration_->UnregisterChannelNotification(onceHandle), STATUS_SUCCESS); };
  ASSERT_EQ(Download(GenericFile(kGeneric, 0, 10)), STATUS_SUCCESS);
  EXPECT_EQ(once.Take().size(), 2u);
  EXPECT_EQ(steady.Take().size(), 2u);

  std::uint32_t reached = 0;
  ASSERT_EQ(lightning_->ActivateChannel(&bus_, kGeneric, &reached), STATUS_SUCCESS);
  EXPECT_TRUE(once.Take().empty());
  EXPECT_EQ(steady.Take().size(), 2u);
  ASSERT_EQ(registration_->UnregisterChannelNotification(steadyHandle), STATUS_SUCCESS);
  ASSERT_EQ(lightning_->ActivateChannel(&bus_, kGeneric, &reached), STATUS_SUCCESS);
  EXPECT_TRUE(steady.Take().empty());
}

class ChannelProcessorUnstartedRegistry : public ChannelProcessorTest {
 protected:
  ChannelProcessorUnstartedRegistry() { startRegistry_ = false; }
};

TEST_F(ChannelProcessorUnstartedRegistry, ReadsFilesButKeepsAndAppliesNothing) {
  Consumer consumer;
  void* handle = Register(kGeneric, consumer);
  EXPECT_EQ(Download(GenericFile(kGeneric, 0, 10)), STATUS_STORE_NOT_STARTED);
  // The file is still read and checked first.
  EXPECT_EQ(Deliver(FileName(kGeneric, 0, 10), Filled(32, 0)), STATUS_QV_HASH_MISMATCH);
  std::uint32_t version = 7;
  EXPECT_EQ(lightning_->ActivateChannel(&bus_, kGeneric, &version), STATUS_STORE_NOT_STARTED);
  EXPECT_EQ(lightning_->GetAvailableChannelVersion(kGeneric, &version), STATUS_STORE_NOT_STARTED);
  EXPECT_EQ(lightning_->SetRequestedChannelVersion(kGeneric, 3), STATUS_STORE_NOT_STARTED);
  EXPECT_EQ(Active(kGeneric), 0u);
  RundownEvent rundown(3, kGeneric);
  EXPECT_EQ(Process(rundown.event), STATUS_SUCCESS);
  EXPECT_TRUE(consumer.Take().empty());
  EXPECT_TRUE(bus_.Take().empty());
  registration_->UnregisterChannelNotification(handle);
}

}  // namespace

namespace {

class ChannelProcessorConcurrency : public ChannelProcessorTest {};

TEST_F(ChannelProcessorConcurrency, DownloadsOnSeveralThreadsApplyInOrderWhileConsumersComeAndGo) {
  constexpr std::uint32_t kSteps = 12;
  Consumer steady, passing;
  void* steadyHandle = Register(kGeneric, steady);
  std::atomic<bool> done{false};
  std::thread generic([&] {
    for (std::uint32_t v = 0; v < kSteps; ++v) EXPECT_EQ(Download(GenericFile(kGeneric, v, v + 1)), STATUS_SUCCESS);
  });
  std::thread tags([&] {
    for (std::uint32_t v = 0; v < kSteps; ++v) {
      EXPECT_EQ(Download(TagFile(1, v, v + 1).Add({{{v}, Filled(32, 1)}}).Build()), STATUS_SUCCESS);
    }
  });
  std::thread churn([&] {
    while (!done.load()) {
      void* handle = nullptr;
      if (registration_->RegisterChannelNotification(kGeneric, &passing, &handle) == STATUS_SUCCESS) {
        EXPECT_EQ(registration_->UnregisterChannelNotification(handle), STATUS_SUCCESS);
      }
    }
  });
  generic.join();
  tags.join();
  done = true;
  churn.join();

  Lines expected;
  for (std::uint32_t v = 0; v < kSteps; ++v) {
    expected.push_back("file 40 " + std::to_string(v) + "-" + std::to_string(v + 1) + " 21");
    expected.push_back("uptodate 40 " + std::to_string(v + 1));
  }
  EXPECT_EQ(steady.Take(), expected);
  EXPECT_EQ(Active(kGeneric), kSteps);
  EXPECT_EQ(Active(1), kSteps);
  std::size_t tagEvents = 0;
  for (const Thrown& t : bus_.Take()) tagEvents += t.type == Vuvazariv::kAddModuleTagsEventId ? 1 : 0;
  EXPECT_EQ(tagEvents, kSteps);
  registration_->UnregisterChannelNotification(steadyHandle);
}

}  // namespace
