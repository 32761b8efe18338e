// The kernel's end of the bus-bridge queues: entry files, injection and collection against a user-side
// mapping, the paced feeder and the collector.

#include "Platform/KernelSim/BusBridgePeer.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "Platform/Clock/Clock.h"
#include "Platform/KernelClient/KernelClient.h"
#include "Tests/Platform/KernelSim/AgentClientFixture.h"

namespace {

using namespace Platform::KernelSim;

Entry Bytes(std::initializer_list<int> values) {
  Entry out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

TEST(EntryFile, ParsesFramedEntriesAndRefusesEveryCut) {
  struct Case {
    Entry file;
    std::optional<std::vector<Entry>> entries;
  };
  const Case cases[] = {
      {{}, std::vector<Entry>{}},
      {Bytes({0, 0, 0, 0}), std::vector<Entry>{{}}},
      {Bytes({2, 0, 0, 0, 7, 8, 1, 0, 0, 0, 9}), std::vector<Entry>{Bytes({7, 8}), Bytes({9})}},
      {Bytes({2, 0, 0}), std::nullopt},                    // size cut short
      {Bytes({3, 0, 0, 0, 7, 8}), std::nullopt},           // entry cut short
      {Bytes({1, 0, 0, 0, 7, 2, 0}), std::nullopt},        // second size cut short
      {Bytes({1, 0, 0x10, 0, 7}), std::nullopt},           // over the entry limit
      {Bytes({0xFF, 0xFF, 0xFF, 0xFF, 7}), std::nullopt},  // a size that would wrap
  };
  for (const Case& c : cases) {
    auto parsed = ParseEntries(c.file);
    ASSERT_EQ(parsed.has_value(), c.entries.has_value());
    if (parsed) {
      EXPECT_EQ(*parsed, *c.entries);
    } else {
      EXPECT_FALSE(parsed.error().empty());
    }
  }
}

TEST(EntryFile, WrittenEntriesReadBackWhole) {
  TempDir dir;
  const std::string path = dir / "entries";
  const std::vector<Entry> entries = {Bytes({1, 2, 3}), {}, Entry(70000, 0x5A)};
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  for (const Entry& entry : entries) EXPECT_TRUE(WriteEntry(file, entry));
  std::fclose(file);
  auto read = ReadEntryFile(path);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, entries);
  EXPECT_FALSE(ReadEntryFile(dir / "missing").has_value());
}

// A user-side mapping of both bus-bridge queues, with their ports, as the daemon holds them.
class BusBridgePeerTest : public AgentClientTest {
 protected:
  void SetUp() override {
    AgentClientTest::SetUp();
    MapQueue(BusBridgePeer::kToKernel);
    MapQueue(BusBridgePeer::kToUserspace);
  }
  std::vector<Entry> DequeueAll(std::uint32_t type) {
    std::vector<Entry> out;
    Entry buffer(1 << 17);
    for (;;) {
      auto size = static_cast<std::uint32_t>(buffer.size());
      if (IODataQueueDequeue(queues_[type], buffer.data(), &size) != kIOReturnSuccess) return out;
      out.emplace_back(buffer.begin(), buffer.begin() + size);
    }
  }
  kern_return_t Wait(std::uint32_t type, std::uint32_t ms) {
    struct {
      mach_msg_header_t header;
      mach_msg_trailer_t trailer;
    } msg{};
    return mach_msg(&msg.header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof msg, ports_[type], ms, MACH_PORT_NULL);
  }
  void Write(Entry entry) {
    ASSERT_EQ(
        IODataQueueEnqueue(queues_[BusBridgePeer::kToKernel], entry.data(), static_cast<std::uint32_t>(entry.size())),
        kIOReturnSuccess);
    std::uint32_t type = BusBridgePeer::kToKernel;
    ASSERT_EQ(IOConnectCallStructMethod(connect_, 4, &type, sizeof type, nullptr, nullptr), kIOReturnSuccess);
  }
};

TEST_F(BusBridgePeerTest, InjectedEntriesReachTheUserSideAndWakeIt) {
  BusBridgePeer peer(agent_);
  EXPECT_EQ(peer.Inject(Bytes({1, 2, 3})), kIOReturnSuccess);
  EXPECT_EQ(peer.Inject(Bytes({4})), kIOReturnSuccess);
  EXPECT_EQ(Wait(BusBridgePeer::kToUserspace, 5000), KERN_SUCCESS);
  EXPECT_EQ(DequeueAll(BusBridgePeer::kToUserspace), (std::vector<Entry>{Bytes({1, 2, 3}), Bytes({4})}));
  EXPECT_EQ(peer.Inject(Entry(1 << 20, 0)), kIOReturnBadArgument) << "larger than the whole queue";
}

TEST_F(BusBridgePeerTest, InjectWaitingWaitsForRoomUntilItsTimeOut) {
  ASSERT_TRUE(agent_->SetQueueSize(BusBridgePeer::kToUserspace, 16));
  BusBridgePeer peer(agent_);
  EXPECT_EQ(peer.Inject(Entry(8, 1)), kIOReturnSuccess);
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock useClock(clock);
  std::thread advance([&] {
    clock.WaitForWaiters(1);
    clock.Advance(Platform::TicksFromSeconds(1));
  });
  EXPECT_EQ(peer.InjectWaiting(Entry(8, 2), 100), kIOReturnOverrun) << "nobody reads, the time-out ends it";
  advance.join();
}

TEST_F(BusBridgePeerTest, CollectTakesWhatTheUserWroteAndWakesItsWriter) {
  BusBridgePeer peer(agent_);
  Write(Bytes({9, 9}));
  Write(Bytes({8}));
  EXPECT_EQ(peer.CollectAtLeast(2, 5000), (std::vector<Entry>{Bytes({9, 9}), Bytes({8})}));
  EXPECT_EQ(Wait(BusBridgePeer::kToKernel, 5000), KERN_SUCCESS) << "room was made";
  EXPECT_TRUE(peer.Collect().empty());
  EXPECT_EQ(Wait(BusBridgePeer::kToKernel, 0), MACH_RCV_TIMED_OUT) << "no wake-up without a take";
}

TEST_F(BusBridgePeerTest, TheFeederKeepsItsRateOnTheClock) {
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock useClock(clock);
  BusBridgeFeeder feeder(
      agent_,
      [](std::uint64_t index) -> std::optional<Entry> {
        return index < 3 ? std::optional(Entry(4, static_cast<std::uint8_t>(index))) : std::nullopt;
      },
      10.0);
  // Entry 0 is due at once, entry n after n tenths of a second.
  for (std::uint64_t expected = 1; expected <= 2; ++expected) {
    clock.WaitForWaiters(1);
    EXPECT_EQ(feeder.Injected(), expected);
    clock.Advance(Platform::TicksFromMilliseconds(99));
    clock.WaitForWaiters(1);
    EXPECT_EQ(feeder.Injected(), expected) << "not before its time";
    clock.Advance(Platform::TicksFromMilliseconds(1));
  }
  ASSERT_TRUE(feeder.WaitUntilDone(5000));
  EXPECT_EQ(feeder.Injected(), 3u);
  EXPECT_EQ(DequeueAll(BusBridgePeer::kToUserspace), (std::vector<Entry>{Entry(4, 0), Entry(4, 1), Entry(4, 2)}));
}

TEST_F(BusBridgePeerTest, TheFeederTakesRatesTooSlowForTheClock) {
  // Entry 1 is due beyond what the clock counts (or all but): the feeder waits until it is stopped.
  for (const double rate : {1e-12, 1e-300, 4.9e-324}) {
    SCOPED_TRACE(rate);
    Platform::ManualClock clock;
    Platform::ScopedCurrentClock useClock(clock);
    BusBridgeFeeder feeder(
        agent_,
        [](std::uint64_t index) -> std::optional<Entry> {
          return index < 3 ? std::optional(Entry(4, 1)) : std::nullopt;
        },
        rate);
    ASSERT_EQ(Wait(BusBridgePeer::kToUserspace, 5000), KERN_SUCCESS) << "entry 0 is due at once";
    clock.Advance(Platform::TicksFromSeconds(3600));
    feeder.Stop();
    EXPECT_EQ(DequeueAll(BusBridgePeer::kToUserspace).size(), 1u);
    EXPECT_FALSE(feeder.Done());
  }
}

TEST_F(BusBridgePeerTest, TheCollectorHandsOverEveryEntryInOrder) {
  std::vector<Entry> seen;
  {
    BusBridgeCollector collector(agent_, [&](const Entry& entry) { seen.push_back(entry); });
    for (int i = 0; i < 5; ++i) Write(Entry(3, static_cast<std::uint8_t>(i)));
  }
  ASSERT_EQ(seen.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(seen[i], Entry(3, static_cast<std::uint8_t>(i)));
}

}  // namespace
