#include "Source/Events/Values/QVUniversalFields.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr UuidBytes kUuidA = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr UuidBytes kUuidB = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87,
                              0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F};

TEST(QVUniversalFieldsTest, NewObjectHasNothingSet) {
  QVUniversalFields fields;
  EXPECT_FALSE(fields.configBuild());
  EXPECT_FALSE(fields.cloudRequestId());
  EXPECT_EQ(fields.configStateHash(), nullptr);
  EXPECT_EQ(fields.configStateIndex(), nullptr);
  EXPECT_FALSE(fields.sensorRequestId());
  EXPECT_EQ(fields.entitlements(), nullptr);
  EXPECT_EQ(fields.effectiveTransmissionClass(), nullptr);
}

TEST(QVUniversalFieldsTest, EachPropertyKeepsItsOwnValueAndCanBeCleared) {
  QVUniversalFields fields;
  auto hash = QVUInt32Number::numberWithValue(0xDEADBEEF);
  auto index = QVUInt32Number::numberWithValue(42);
  auto entitlements = QVUInt64Number::numberWithValue(0x8000000000000001ull);
  auto transmission = QVUInt8Number::numberWithValue(3);
  fields.setConfigBuild("11501");
  fields.setCloudRequestId(kUuidA);
  fields.setConfigStateHash(hash);
  fields.setConfigStateIndex(index);
  fields.setSensorRequestId(kUuidB);
  fields.setEntitlements(entitlements);
  fields.setEffectiveTransmissionClass(transmission);

  EXPECT_EQ(fields.configBuild(), "11501");
  EXPECT_EQ(fields.cloudRequestId(), kUuidA);
  EXPECT_EQ(fields.configStateHash(), hash);
  EXPECT_EQ(fields.configStateIndex(), index);
  EXPECT_EQ(fields.sensorRequestId(), kUuidB);
  EXPECT_EQ(fields.entitlements(), entitlements);
  EXPECT_EQ(fields.effectiveTransmissionClass(), transmission);

  fields.setCloudRequestId(std::nullopt);
  fields.setConfigStateHash(nullptr);
  EXPECT_FALSE(fields.cloudRequestId());
  EXPECT_EQ(fields.configStateHash(), nullptr);
  EXPECT_EQ(fields.sensorRequestId(), kUuidB);
  EXPECT_EQ(fields.configStateIndex(), index);
}

TEST(QVUniversalFieldsTest, HeldValuesAreRetained) {
  QVUniversalFields fields;
  std::weak_ptr<QVUInt64Number> watched;
  {
    auto entitlements = QVUInt64Number::numberWithValue(9);
    watched = entitlements;
    fields.setEntitlements(entitlements);
  }
  ASSERT_FALSE(watched.expired());
  auto read = fields.entitlements();
  fields.setEntitlements(nullptr);
  EXPECT_FALSE(watched.expired()) << "a value read before the change stays valid";
  EXPECT_EQ(read->value(), 9u);
  read.reset();
  EXPECT_TRUE(watched.expired());
}

// Writers switch each property between two whole values while readers check that every read is one of
// them, never a mixture or a released object.
TEST(QVUniversalFieldsConcurrency, ReadsSeeWholeValuesWhileOthersWrite) {
  QVUniversalFields fields;
  const std::string longA(200, 'a');
  const std::string longB(300, 'b');
  auto numberB = QVUInt64Number::numberWithValue(2);
  constexpr int kRounds = 4000;
  std::atomic<int> readersDone{0};
  std::atomic<bool> bad{false};

  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      // Writers keep writing until both readers are through.
      for (int i = 0; readersDone.load() < 2; ++i) {
        const bool a = (i + w) % 2 == 0;
        fields.setConfigBuild(a ? longA : longB);
        fields.setCloudRequestId(a ? kUuidA : kUuidB);
        fields.setEntitlements(a ? QVUInt64Number::numberWithValue(1) : numberB);
        if (i % 7 == 0) fields.setEntitlements(nullptr);
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto build = fields.configBuild();
        if (build && *build != longA && *build != longB) bad = true;
        auto uuid = fields.cloudRequestId();
        if (uuid && *uuid != kUuidA && *uuid != kUuidB) bad = true;
        auto entitlements = fields.entitlements();
        if (entitlements && entitlements->value() != 1 && entitlements->value() != 2) bad = true;
      }
      readersDone.fetch_add(1);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(bad.load());
}

}  // namespace
