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

using Bytes = std::vector<std::uint8_t>;

// A tuple of these values (an empty one absent) for `table` (the general pool; the caller frees it).
_QV_CORRELATOR_TUPLE* TupleOf(const std::vector<Bytes>& values, std::uint16_t table = 0) {
  std::vector<_QV_DIMENSION_DATA> dims;
  for (const Bytes& v : values) dims.push_back({static_cast<std::uint32_t>(v.size()), v.empty() ? nullptr : v.data()});
  _QV_CORRELATOR_TUPLE* t = nullptr;
  EXPECT_EQ(QvTupleCreate(nullptr, table, dims.data(), static_cast<std::uint16_t>(dims.size()), &t), STATUS_SUCCESS);
  return t;
}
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
    _QV_CORRELATOR_TUPLE* key = TupleOf(values, 0);
    _QV_CORRELATOR_INSTANCE* instance = nullptr;
    ASSERT_EQ(CreateCorrelatorInstance(key, 0, 0, &instance), STATUS_SUCCESS);
    QvTupleFree(nullptr, key);
    TablesFixture::Insert(table, instance);
    records.push_back(instance);
  }
  auto find = [&](const std::vector<Bytes>& values, std::uint16_t tableIndex) {
    _QV_CORRELATOR_TUPLE* key = TupleOf(values, tableIndex);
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
  std::mt19937 random(306);
  auto value = [&]() {
    static constexpr std::size_t kLengths[] = {3, 4, 8, 12, 12, 20};
    Bytes v(kLengths[random() % std::size(kLengths)]);
    for (std::uint8_t& b : v) b = static_cast<std::uint8_t>(random() % 4);  // few byte values: many ties
    return v;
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
    _QV_CORRELATOR_TUPLE* key = TupleOf(values);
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
    _QV_CORRELATOR_TUPLE* key = TupleOf(values);
    LIST_ENTRY* expected = nullptr;
    for (_QV_CORRELATOR_INSTANCE* record : records) {
      if (QvTupleCompare(record->Key, key) == kTupleEqual) expected = &record->Link;
    }
    EXPECT_EQ(TablesFixture::Find(table, key), expected);
    QvTupleFree(nullptr, key);
  }
  TearDownTables(tables, nullptr, nullptr);
}


// Inserts and removals in random order into few buckets (growth off), of keys that often tie on their
// sort keys (long values sharing their first bytes) or differ only there: after every change each
// bucket stays in key order and every search, from whichever end, answers as a walk from the head
// does, for present and absent keys, keys below the first and above the last record, and buckets of
// one record.
TEST(CorrelatorTupleTable, SearchesAgreeWithAHeadWalkThroughInsertsAndRemovals) {
  std::mt19937 random(3071);
  std::vector<std::vector<Bytes>> keys;
  for (int i = 0; i < 240; ++i) {
    static constexpr std::size_t kLengths[] = {1, 4, 8, 12, 12, 12, 20};
    std::vector<Bytes> values;
    const int dims = random() % 4 == 0 ? 2 : 1;
    for (int d = 0; d < dims; ++d) {
      Bytes v(kLengths[random() % std::size(kLengths)]);
      for (std::uint8_t& b : v) b = static_cast<std::uint8_t>(random() % 3);  // few byte values: many near ties
      values.push_back(v);
    }
    if (std::find(keys.begin(), keys.end(), values) == keys.end()) keys.push_back(values);
  }
  std::vector<_QV_CORRELATOR_TUPLE*> tuples;
  for (const auto& values : keys) tuples.push_back(TupleOf(values));
  CorrelatorTables tables;
  ASSERT_EQ(tables.Initialize(1, 0), STATUS_SUCCESS);
  TupleTable& table = *tables.Instances(0);
  table.Table().SetTargetBucketDepth(0);
  const std::uint32_t bucketCount = table.Table().GetBucketCount();
  std::vector<_QV_CORRELATOR_INSTANCE*> held(tuples.size(), nullptr);
  auto headWalk = [](Utils::HashBucket* bucket, const _QV_CORRELATOR_TUPLE* key) -> LIST_ENTRY* {
    for (LIST_ENTRY* at = bucket->Head.Flink; at != &bucket->Head; at = at->Flink) {
      const std::uint32_t order = QvTupleCompare(CONTAINING_RECORD(at, _QV_CORRELATOR_INSTANCE, Link)->Key, key);
      if (order == kTupleEqual) return at;
      if (order == kTupleGreater) return nullptr;
    }
    return nullptr;
  };
  auto check = [&](int step) {
    for (std::uint32_t b = 0; b < bucketCount; ++b) {
      Utils::HashBucket* bucket = nullptr;
      table.Table().GetBucketByHashValue(b, &bucket);
      const _QV_CORRELATOR_TUPLE* previous = nullptr;
      for (LIST_ENTRY* at = bucket->Head.Flink; at != &bucket->Head; at = at->Flink) {
        const _QV_CORRELATOR_TUPLE* key = CONTAINING_RECORD(at, _QV_CORRELATOR_INSTANCE, Link)->Key;
        if (previous != nullptr) ASSERT_EQ(QvTupleCompare(previous, key), kTupleLess) << "step " << step;
        previous = key;
      }
    }
    for (std::size_t k = 0; k < tuples.size(); ++k) {
      Utils::HashBucket* bucket = table.Bucket(tuples[k]);
      LIST_ENTRY* found = table.Find(bucket, tuples[k]);
      ASSERT_EQ(found, headWalk(bucket, tuples[k])) << "step " << step << ", key " << k;
      ASSERT_EQ(found, held[k] != nullptr ? &held[k]->Link : nullptr) << "step " << step << ", key " << k;
    }
  };
  std::size_t loneBuckets = 0;
  for (int step = 0; step < 1500; ++step) {
    const std::size_t k = random() % tuples.size();
    Utils::HashBucket* bucket = table.Bucket(tuples[k]);
    if (held[k] == nullptr) {
      ASSERT_EQ(CreateCorrelatorInstance(tuples[k], 0, 0, &held[k]), STATUS_SUCCESS);
      table.Insert(bucket, &held[k]->Link);
    } else if (random() % 3 != 0) {
      table.Remove(bucket, &held[k]->Link);
      FreeCorrelatorInstance(held[k]);
      held[k] = nullptr;
    }
    if (step % 15 == 0 || step < 40) {
      check(step);
      if (::testing::Test::HasFatalFailure()) break;
      for (std::uint32_t b = 0; b < bucketCount; ++b) {
        Utils::HashBucket* at = nullptr;
        table.Table().GetBucketByHashValue(b, &at);
        loneBuckets += table.Table().GetBucketDepth(at) == 1 ? 1 : 0;
      }
    }
  }
  EXPECT_GT(loneBuckets, 0u);  // buckets of one record were searched
  for (_QV_CORRELATOR_TUPLE* t : tuples) QvTupleFree(nullptr, t);
  TearDownTables(tables, nullptr, nullptr);
}

}  // namespace
