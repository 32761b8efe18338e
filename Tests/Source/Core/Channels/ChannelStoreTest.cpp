#include <gtest/gtest.h>

#include "Source/Core/Channels/ChannelStore.h"
#include "Tests/Source/Core/Channels/ChannelTestSupport.h"

namespace {

using namespace ChannelTest;
using Vuvazariv::Channel;
using Vuvazariv::ChannelStore;

_CHANNEL_RECORD Record(std::uint32_t channel, std::uint32_t start, std::uint32_t end) {
  _CHANNEL_RECORD r{channel, start, end, {}};
  std::memset(r.Hash, static_cast<int>(start + end), sizeof r.Hash);
  return r;
}

// "s-e" of every record on the path, in order.
std::vector<std::string> Path(const Channel& channel) {
  std::vector<std::string> path;
  for (const auto& r : channel.Records()) {
    if (r.onPath) path.push_back(std::to_string(r.record.StartVersion) + "-" + std::to_string(r.record.EndVersion));
  }
  return path;
}

class ChannelStoreTest : public ChannelFixture {
 protected:
  Channel* Load(ChannelStore& store, std::uint32_t id) {
    Channel* channel = nullptr;
    EXPECT_EQ(store.Load(id, &channel), STATUS_SUCCESS);
    return channel;
  }
};

TEST_F(ChannelStoreTest, PathFollowsTheRecordsFromVersionZero) {
  struct Case {
    std::uint32_t channel;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> records;
    std::vector<std::string> path;
    std::uint32_t available;
  };
  const Case cases[] = {
      {40, {{0, 10}, {10, 20}, {15, 30}}, {"0-10", "10-20", "15-30"}, 30},
      {41, {{5, 10}, {10, 20}}, {"5-10", "10-20"}, 0},
      {42, {{0, 10}, {0, 20}}, {"0-20"}, 20},
      {43, {{0, 10}, {20, 30}}, {"0-10"}, 10},
      {44, {{10, 20}, {0, 10}, {0, 5}, {5, 7}}, {"0-10", "10-20"}, 20},
  };
  ChannelStore store(GetRegistryCallbacks());
  for (const Case& c : cases) {
    Channel* channel = Load(store, c.channel);
    ASSERT_NE(channel, nullptr);
    for (const auto& [start, end] : c.records) {
      ASSERT_EQ(store.Keep(*channel, Record(c.channel, start, end)), STATUS_SUCCESS);
    }
    EXPECT_EQ(Path(*channel), c.path) << c.channel;
    EXPECT_EQ(channel->AvailableVersion(), c.available) << c.channel;
  }
  Channel* first = store.Find(40);
  ASSERT_NE(first, nullptr);
  const _CHANNEL_RECORD* found = nullptr;
  ASSERT_EQ(first->RecordFor(12, &found), STATUS_SUCCESS);
  EXPECT_EQ(found->StartVersion, 10u);
  ASSERT_EQ(first->RecordFor(16, &found), STATUS_SUCCESS);
  EXPECT_EQ(found->StartVersion, 15u);
  EXPECT_EQ(first->RecordFor(30, &found), STATUS_NOT_FOUND);
  EXPECT_EQ(store.Find(41)->RecordFor(5, &found), STATUS_NOT_FOUND);  // not usable: no base
  EXPECT_EQ(store.Keep(*first, Record(40, 7, 7)), STATUS_INVALID_PARAMETER);
}

TEST_F(ChannelStoreTest, RecordsSurviveARestartAndUnreadableOnesAreDropped) {
  {
    ChannelStore store(GetRegistryCallbacks());
    Channel* channel = Load(store, 40);
    ASSERT_NE(channel, nullptr);
    ASSERT_EQ(store.Keep(*channel, Record(40, 0, 10)), STATUS_SUCCESS);
    ASSERT_EQ(store.Keep(*channel, Record(40, 10, 20)), STATUS_SUCCESS);
  }
  // A record whose "start" is two bytes long, written beside them.
  void* storeHandle = nullptr;
  void* collection = nullptr;
  void* record = nullptr;
  ASSERT_EQ(QvRegistryOpenStore(&GUID_CHANNEL_ROOT_STORE, nullptr, &storeHandle), STATUS_SUCCESS);
  const GUID id{40, 0, 0, {}};
  ASSERT_EQ(QvRegistryOpenCollection(storeHandle, 0, &id, &collection), STATUS_SUCCESS);
  Wide bad("{00000001-00000002}");
  ASSERT_EQ(QvRegistryCreateRecord(collection, bad.get(), 0, &record, nullptr), STATUS_SUCCESS);
  std::uint16_t shortStart = 1;
  Wide start("start");
  _STM_DATA_DESCRIPTOR value{&shortStart, sizeof shortStart, 0, 0};
  ASSERT_EQ(QvRegistryWriteAttribute(record, start.get(), &value), STATUS_SUCCESS);
  ASSERT_EQ(QvRegistryCloseRecord(record), STATUS_SUCCESS);

  ASSERT_EQ(QvRegistryFinalize(), STATUS_SUCCESS);
  ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
  ChannelStore reloaded(GetRegistryCallbacks());
  Channel* channel = Load(reloaded, 40);
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(Path(*channel), (std::vector<std::string>{"0-10", "10-20"}));
  EXPECT_EQ(std::memcmp(channel->Records()[1].record.Hash, Record(40, 10, 20).Hash, 32), 0);
  ASSERT_EQ(QvRegistryOpenStore(&GUID_CHANNEL_ROOT_STORE, nullptr, &storeHandle), STATUS_SUCCESS);
  ASSERT_EQ(QvRegistryOpenCollection(storeHandle, 0, &id, &collection), STATUS_SUCCESS);
  EXPECT_EQ(QvRegistryOpenRecord(collection, bad.get(), &record), STATUS_NOT_FOUND);
}

TEST_F(ChannelStoreTest, PathUpkeepDropsRecordsANewGenericFileReplaces) {
  ChannelStore store(GetRegistryCallbacks());
  Channel* channel = Load(store, 40);
  ASSERT_NE(channel, nullptr);
  for (const auto& [start, end] : {std::pair{0u, 10u}, {0u, 8u}, {10u, 20u}, {20u, 30u}, {5u, 9u}}) {
    ASSERT_EQ(store.Keep(*channel, Record(40, start, end)), STATUS_SUCCESS);
  }
  // A new base file to 10: what starts at 10 and the other records from 0 go.
  EXPECT_EQ(store.PathUpkeep(*channel, 0, 10), STATUS_SUCCESS);
  std::vector<std::string> left;
  for (const auto& r : channel->Records()) {
    left.push_back(std::to_string(r.record.StartVersion) + "-" + std::to_string(r.record.EndVersion));
  }
  EXPECT_EQ(left, (std::vector<std::string>{"0-10", "5-9", "20-30"}));
  EXPECT_EQ(channel->AvailableVersion(), 10u);
  ASSERT_EQ(QvRegistryFinalize(), STATUS_SUCCESS);
  ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
  ChannelStore reloaded(GetRegistryCallbacks());
  EXPECT_EQ(Load(reloaded, 40)->Records().size(), 3u);
}

TEST_F(ChannelStoreTest, PathUpkeepReportsDeletionsThatDidNotReachTheDisk) {
  ChannelStore store(GetRegistryCallbacks());
  Channel* channel = Load(store, 40);
  ASSERT_NE(channel, nullptr);
  for (const auto& [start, end] : {std::pair{0u, 10u}, {10u, 20u}}) {
    ASSERT_EQ(store.Keep(*channel, Record(40, start, end)), STATUS_SUCCESS);
  }
  // The registry's file cannot be written: a folder stands where its temporary goes.
  const std::string temporary = Base() + "/Registry.bin.tmp";
  ASSERT_TRUE(std::filesystem::create_directory(temporary));
  EXPECT_EQ(store.PathUpkeep(*channel, 0, 10), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(channel->Records().size(), 1u);
  std::filesystem::remove(temporary);
}

}  // namespace
