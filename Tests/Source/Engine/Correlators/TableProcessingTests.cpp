#include "Source/Engine/Correlators/LockArray.h"
#include "Source/Engine/Correlators/TableProcessing.h"
#include "Tests/Source/Engine/Correlators/TablesFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <vector>

namespace {

using namespace Correlators;
using CorrelatorsTest::TablesFixture;

struct StepLog {
  std::vector<_QV_CORRELATOR_INSTANCE*> visited;
  std::uint16_t nextState = 1;
  NTSTATUS result = STATUS_SUCCESS;
};

NTSTATUS Step(void* context, _QV_CORRELATOR_INSTANCE* instance) {
  auto* log = static_cast<StepLog*>(context);
  log->visited.push_back(instance);
  instance->State = log->nextState;
  return log->result;
}

std::vector<_QV_CORRELATOR_INSTANCE*> timersDeleted;
void RecordTimers(void*, _QV_CORRELATOR_INSTANCE* instance) { timersDeleted.push_back(instance); }

class CorrelatorTableProcessing : public ::testing::Test, public TablesFixture {
 protected:
  NTSTATUS Index(std::uint16_t lookup, std::uint32_t value, StepLog& log, LIST_ENTRY* removals) {
    _QV_CORRELATOR_TUPLE* key = Key({value}, kNoTableIndex);
    const NTSTATUS status = ProcessIndex(context_, lookup, key, &Step, &log, removals);
    QvTupleFree(nullptr, key);
    return status;
  }
};

TEST_F(CorrelatorTableProcessing, EnlistedInstanceIsReachedThroughEitherWildcardTableNewestFirst) {
  _QV_CORRELATOR_INSTANCE* first = AddInstance(7, 100);
  _QV_CORRELATOR_INSTANCE* second = AddInstance(7, 200);
  AddInstance(8, 100);
  LIST_ENTRY removals;
  InitializeListHead(&removals);
  StepLog byFirst;
  ASSERT_EQ(Index(1, 7, byFirst, &removals), STATUS_SUCCESS);
  EXPECT_EQ(byFirst.visited, (std::vector<_QV_CORRELATOR_INSTANCE*>{second, first}));
  StepLog bySecond;
  ASSERT_EQ(Index(2, 200, bySecond, &removals), STATUS_SUCCESS);
  EXPECT_EQ(bySecond.visited, (std::vector<_QV_CORRELATOR_INSTANCE*>{second}));
  StepLog none;
  ASSERT_EQ(Index(1, 9, none, &removals), STATUS_SUCCESS);
  ASSERT_EQ(Index(5, 7, none, &removals), STATUS_SUCCESS);  // drives no wildcard table
  EXPECT_TRUE(none.visited.empty());
  EXPECT_TRUE(IsListEmpty(&removals));
}

TEST_F(CorrelatorTableProcessing, AnInstanceEndingInStateZeroLeavesAndItsLastEntryGoesWithIt) {
  _QV_CORRELATOR_INSTANCE* shared = AddInstance(7, 100);
  _QV_CORRELATOR_INSTANCE* alone = AddInstance(8, 300);
  shared->Flags |= kInstanceHasTimers;
  LIST_ENTRY removals;
  InitializeListHead(&removals);
  StepLog toZero;
  toZero.nextState = 0;
  ASSERT_EQ(Index(2, 300, toZero, &removals), STATUS_SUCCESS);
  StepLog failing;
  failing.nextState = 5;
  failing.result = STATUS_UNSUCCESSFUL;  // a failed step also ends the instance
  ASSERT_EQ(Index(2, 100, failing, &removals), STATUS_SUCCESS);
  EXPECT_EQ(shared->State, 0);
  EXPECT_NE(alone->Flags & kInstanceRemoved, 0u);
  ASSERT_FALSE(IsListEmpty(&removals));
  EXPECT_TRUE(HasWildcardEntry(1, 300));
  timersDeleted.clear();
  FinalizeRemovals(tables_, &removals, &RecordTimers, nullptr);
  EXPECT_EQ(timersDeleted, std::vector<_QV_CORRELATOR_INSTANCE*>{shared});
  EXPECT_FALSE(HasWildcardEntry(1, 300));
  EXPECT_FALSE(HasWildcardEntry(1, 100));
  EXPECT_FALSE(HasWildcardEntry(0, 8));
  EXPECT_FALSE(HasWildcardEntry(0, 7));
}

TEST_F(CorrelatorTableProcessing, RemovingOneOfTwoInstancesKeepsTheSharedEntry) {
  _QV_CORRELATOR_INSTANCE* gone = AddInstance(7, 100);
  AddInstance(7, 200);
  DestroyWildCardState(tables_, gone);
  EXPECT_TRUE(HasWildcardEntry(0, 7));
  EXPECT_FALSE(HasWildcardEntry(1, 100));
  EXPECT_TRUE(HasWildcardEntry(1, 200));
}

TEST_F(CorrelatorTableProcessing, NewInstancesAreLeftToTheirCreator) {
  _QV_CORRELATOR_INSTANCE* fresh = AddInstance(7, 100);
  fresh->Flags |= kInstanceNew;
  LIST_ENTRY removals;
  InitializeListHead(&removals);
  StepLog toZero;
  toZero.nextState = 0;
  ASSERT_EQ(Index(1, 7, toZero, &removals), STATUS_SUCCESS);
  EXPECT_NE(fresh->Flags & kInstanceRemoved, 0u);
  EXPECT_TRUE(IsListEmpty(&removals));
  // The creating call finalises it.
  fresh->Flags &= ~kInstanceNew;
  InsertTailList(&removals, &fresh->Link);
  FinalizeRemovals(tables_, &removals, nullptr, nullptr);
  EXPECT_FALSE(HasWildcardEntry(0, 7));
}

TEST_F(CorrelatorTableProcessing, LockChainsProjectForEachParentAndTakeASharedBucketOnce) {
  _QV_CORRELATOR_TUPLE* key = Key({7, 100}, 0);
  {
    LockArray locks(LockArray::Kind::Instance);
    ASSERT_EQ(locks.BuildInstanceChain(image_, context_.Lookups, 0, key, tables_), STATUS_SUCCESS);
    ASSERT_EQ(locks.Entries().size(), 2u);
    _QV_CORRELATOR_TUPLE* parent = Key({7}, 1);
    EXPECT_EQ(QvTupleCompare(locks.Entries()[1].Tuple, parent), kTupleEqual);
    QvTupleFree(nullptr, parent);
    locks.Lock();
    EXPECT_EQ(locks.PrimaryKey() >> 32, 0u);
    locks.Unlock();
  }
  {
    // Lookup 3 projects onto lookup 4 in the same table with the same tuple: one bucket, taken once
    // (exclusive, as the primary); taking it twice would never return.
    LockArray locks(LockArray::Kind::Instance);
    ASSERT_EQ(locks.BuildInstanceChain(image_, context_.Lookups, 3, key, tables_), STATUS_SUCCESS);
    ASSERT_EQ(locks.Entries().size(), 2u);
    locks.Lock();
    EXPECT_EQ(locks.Entries()[0].Key, locks.Entries()[1].Key);
    EXPECT_EQ(locks.Entries()[0].Key, locks.PrimaryKey());
    locks.Unlock();
    locks.Lock();  // and again after the release
  }
  _QV_CORRELATOR_TUPLE* noTable = Key({7}, kNoTableIndex);
  LockArray refused(LockArray::Kind::Instance);
  EXPECT_EQ(refused.BuildInstanceChain(image_, context_.Lookups, 5, noTable, tables_), STATUS_INVALID_PARAMETER);
  QvTupleFree(nullptr, noTable);
  QvTupleFree(nullptr, key);
}

TEST_F(CorrelatorTableProcessing, TablesGrowPastTheirTargetDepthAndStayOrdered) {
  std::vector<_QV_CORRELATOR_INSTANCE*> all;
  for (std::uint32_t i = 0; i < 600; ++i) all.push_back(AddInstance(i % 50, i));
  EXPECT_GT(tables_.Instances(0)->Table().GetBucketCount(), TupleTable::kInitialBuckets);
  for (_QV_CORRELATOR_INSTANCE* instance : all) {
    TupleTable& table = *tables_.Instances(0);
    table.Table().AcquireTableLockShared();
    Utils::HashBucket* bucket = table.Bucket(instance->Key);
    table.Table().AcquireBucketLockShared(bucket);
    EXPECT_EQ(table.Find(bucket, instance->Key), &instance->Link);
    for (LIST_ENTRY* l = bucket->Head.Flink; l->Flink != &bucket->Head; l = l->Flink) {
      EXPECT_EQ(QvTupleCompare(CorrelatorTables::InstanceKey(l), CorrelatorTables::InstanceKey(l->Flink)), kTupleLess);
    }
    table.Table().ReleaseBucketLock(bucket);
    table.Table().ReleaseTableLockShared();
  }
}

// A search decides by the sort keys the records keep and reads a key only when they tie: keys that
// share their first bytes and differ past them, or differ in length, dimensions or table index, each
// find exactly their own record, and keys not in the table find nothing.
TEST(CorrelatorTupleTable, SearchesFindExactlyTheEqualKey) {
  using Bytes = std::vector<std::uint8_t>;
  auto make = [](const std::vector<Bytes>& values, std::uint16_t table) {
    std::vector<_QV_DIMENSION_DATA> dims;
    for (const Bytes& v : values) dims.push_back({static_cast<std::uint32_t>(v.size()), v.empty() ? nullptr : v.data()});
    _QV_CORRELATOR_TUPLE* t = nullptr;
    EXPECT_EQ(QvTupleCreate(nullptr, table, dims.data(), static_cast<std::uint16_t>(dims.size()), &t), STATUS_SUCCESS);
    return t;
  };
  Bytes twelve(12, 7), twelveOther(12, 7), twenty(20, 7), twentyOther(20, 7);
  twelveOther.back() = 8;
  twentyOther[19] = 9;
  const std::vector<std::vector<Bytes>> present = {
      {}, {{1}}, {{1, 2}}, {{1, 2, 3, 4}}, {{1, 2, 3, 4}, {5}}, {{1, 2, 3, 4}, {6}}, {twelve}, {twelveOther},
      {twenty}, {{1, 0, 0, 0x80, 0, 0, 0, 1}}, {{1, 0, 0, 0, 0, 0, 0, 1}}, {{9}, {9}, {9}}, {{9}, {}, {9}},
  };
  Bytes twelveAbsent = twelve;
  twelveAbsent.back() = 9;
  const std::vector<std::vector<Bytes>> absent = {
      {{2}}, {{1, 2, 3, 5}}, {{1, 2, 3, 4}, {7}}, {twelveAbsent}, {twentyOther}, {{9}, {9}}, {{1, 0, 0, 0x80, 0, 0, 0, 2}},
  };
  CorrelatorTables tables;
  ASSERT_EQ(tables.Initialize(1, 0), STATUS_SUCCESS);
  TupleTable& table = *tables.Instances(0);
  std::vector<_QV_CORRELATOR_INSTANCE*> records;
  for (const auto& values : present) {
    _QV_CORRELATOR_TUPLE* key = make(values, 0);
    _QV_CORRELATOR_INSTANCE* instance = nullptr;
    ASSERT_EQ(CreateCorrelatorInstance(key, 0, 0, &instance), STATUS_SUCCESS);
    QvTupleFree(nullptr, key);
    TablesFixture::Insert(table, instance);
    records.push_back(instance);
  }
  auto find = [&](const std::vector<Bytes>& values, std::uint16_t tableIndex) {
    _QV_CORRELATOR_TUPLE* key = make(values, tableIndex);
    LIST_ENTRY* found = TablesFixture::Find(table, key);
    QvTupleFree(nullptr, key);
    return found;
  };
  for (std::size_t i = 0; i < present.size(); ++i) {
    EXPECT_EQ(find(present[i], 0), &records[i]->Link) << i;
    EXPECT_EQ(find(present[i], 1), nullptr) << i;  // the same values keyed for another table
  }
  for (std::size_t i = 0; i < absent.size(); ++i) EXPECT_EQ(find(absent[i], 0), nullptr) << i;
  TearDownTables(tables, nullptr, nullptr);
}

// A search starts from whichever end of its bucket lies nearer the key. Deep buckets of mixed keys
// (short and long values, values sharing their first bytes, one and two dimensions, sort keys that
// make either end the nearer one) find every present key's own record, and nothing for their near
// neighbours, the same as a walk over every record.
TEST(CorrelatorTupleTable, DeepBucketsAreSearchedFromEitherEnd) {
  using Bytes = std::vector<std::uint8_t>;
  std::mt19937 random(306);
  auto value = [&]() {
    static constexpr std::size_t kLengths[] = {3, 4, 8, 12, 12, 20};
    Bytes v(kLengths[random() % std::size(kLengths)]);
    for (std::uint8_t& b : v) b = static_cast<std::uint8_t>(random() % 4);  // few byte values: many ties
    return v;
  };
  auto make = [](const std::vector<Bytes>& values) {
    std::vector<_QV_DIMENSION_DATA> dims;
    for (const Bytes& v : values) dims.push_back({static_cast<std::uint32_t>(v.size()), v.data()});
    _QV_CORRELATOR_TUPLE* t = nullptr;
    EXPECT_EQ(QvTupleCreate(nullptr, 0, dims.data(), static_cast<std::uint16_t>(dims.size()), &t), STATUS_SUCCESS);
    return t;
  };
  CorrelatorTables tables;
  ASSERT_EQ(tables.Initialize(1, 0), STATUS_SUCCESS);
  TupleTable& table = *tables.Instances(0);
  std::vector<_QV_CORRELATOR_INSTANCE*> records;
  std::vector<std::vector<Bytes>> probes;
  for (int i = 0; i < 800; ++i) {
    std::vector<Bytes> values{value()};
    if (random() % 3 == 0) values.push_back(value());
    probes.push_back(values);
    probes.back().back().back() ^= 0x10;  // a neighbour: differs in the last byte only
    _QV_CORRELATOR_TUPLE* key = make(values);
    const bool known = TablesFixture::Find(table, key) != nullptr;
    if (!known) {
      _QV_CORRELATOR_INSTANCE* instance = nullptr;
      ASSERT_EQ(CreateCorrelatorInstance(key, 0, 0, &instance), STATUS_SUCCESS);
      TablesFixture::Insert(table, instance);
      records.push_back(instance);
    }
    probes.push_back(values);
    QvTupleFree(nullptr, key);
  }
  std::uint32_t deepest = 0;
  for (std::uint32_t b = 0; b < table.Table().GetBucketCount(); ++b) {
    Utils::HashBucket* bucket = nullptr;
    table.Table().GetBucketByHashValue(b, &bucket);
    deepest = std::max(deepest, table.Table().GetBucketDepth(bucket));
  }
  EXPECT_GE(deepest, 8u);  // deep enough that the two ends differ
  for (const std::vector<Bytes>& values : probes) {
    _QV_CORRELATOR_TUPLE* key = make(values);
    LIST_ENTRY* expected = nullptr;
    for (_QV_CORRELATOR_INSTANCE* record : records) {
      if (QvTupleCompare(record->Key, key) == kTupleEqual) expected = &record->Link;
    }
    EXPECT_EQ(TablesFixture::Find(table, key), expected);
    QvTupleFree(nullptr, key);
  }
  TearDownTables(tables, nullptr, nullptr);
}

}  // namespace
