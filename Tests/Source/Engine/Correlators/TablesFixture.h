#pragma once
// A container's tables over a small specification, for the table and locking tests.
//   lookup 0: key (10, 11), instance table 0, parent 1 through dimension 0, enlisted in wildcard
//             table 0 by dimension 0 and wildcard table 1 by dimension 1
//   lookup 1: key (10), instance table 1, drives wildcard table 0
//   lookup 2: key (11), no instance table, drives wildcard table 1
//   lookup 3: key (10, 11), instance table 0, parent 4 through dimensions (0, 1)
//   lookup 4: key (10, 11), instance table 0
//   lookup 5: key (10), no instance table

#include "Source/Engine/Correlators/ConfigLayout.h"
#include "Source/Engine/Correlators/ConfigValidator.h"
#include "Source/Engine/Correlators/TableProcessing.h"
#include "Tests/Source/Engine/Correlators/ConfigBuilder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace CorrelatorsTest {

inline SpecModel TablesSpec() {
  SpecModel s;
  s.InstanceTables = 2;
  s.WildcardTables = 2;
  LookupModel l0;
  l0.KeyFields = {10, 11};
  l0.Parent = 1;
  l0.Projection = {0};
  l0.Enlistments = {EnlistmentModel{0, {0}}, EnlistmentModel{1, {1}}};
  LookupModel l1;
  l1.KeyFields = {10};
  l1.InstanceTable = 1;
  l1.WildcardTable = 0;
  LookupModel l2;
  l2.KeyFields = {11};
  l2.InstanceTable = 0xFFFF;
  l2.WildcardTable = 1;
  LookupModel l3;
  l3.KeyFields = {10, 11};
  l3.Parent = 4;
  l3.Projection = {0, 1};
  LookupModel l4;
  l4.KeyFields = {10, 11};
  LookupModel l5;
  l5.KeyFields = {10};
  l5.InstanceTable = 0xFFFF;
  s.Lookups = {l0, l1, l2, l3, l4, l5};
  s.Cells = {0, 0xFFFF};
  return s;
}

class TablesFixture {
 public:
  TablesFixture()
      : built_(ConfigBuilder::Build(ConfigModel{7, {TablesSpec()}})),
        image_(built_.Bytes.data(), built_.Bytes.size(), Correlators::ConfigImage::References::Offsets) {
    EXPECT_EQ(Correlators::ValidateCorrelatorConfig(image_), STATUS_SUCCESS);
    EXPECT_EQ(tables_.Initialize(2, 2), STATUS_SUCCESS);
    context_ = {&image_, &tables_, built_.Bytes.data() + built_.LookupOffsets[0][0]};
  }
  ~TablesFixture() { Correlators::TearDownTables(tables_, nullptr, nullptr); }

  // A tuple of u32 values with a table index (the general pool; the caller frees it).
  static Correlators::_QV_CORRELATOR_TUPLE* Key(std::vector<std::uint32_t> values, std::uint16_t table) {
    std::vector<Correlators::_QV_DIMENSION_DATA> dims;
    for (const std::uint32_t& v : values) dims.push_back({4, &v});
    Correlators::_QV_CORRELATOR_TUPLE* t = nullptr;
    EXPECT_EQ(Correlators::QvTupleCreate(nullptr, table, dims.data(), static_cast<std::uint16_t>(dims.size()), &t),
              STATUS_SUCCESS);
    return t;
  }

  // Links `instance` into `table` under the table and bucket locks.
  static void Insert(Correlators::TupleTable& table, Correlators::_QV_CORRELATOR_INSTANCE* instance) {
    InItsBucket(table, instance, [&](Utils::HashBucket* bucket) { table.Insert(bucket, &instance->Link); });
  }

  // Unlinks `instance` from `table` under the table and bucket locks.
  static void Remove(Correlators::TupleTable& table, Correlators::_QV_CORRELATOR_INSTANCE* instance) {
    InItsBucket(table, instance, [&](Utils::HashBucket* bucket) { table.Remove(bucket, &instance->Link); });
  }

  // Runs `change` on the bucket of `instance`'s key, holding the table lock shared and the bucket's
  // exclusively.
  template <class Change>
  static void InItsBucket(Correlators::TupleTable& table, Correlators::_QV_CORRELATOR_INSTANCE* instance,
                          Change&& change) {
    table.Table().AcquireTableLockShared();
    Utils::HashBucket* bucket = table.Bucket(instance->Key);
    table.Table().AcquireBucketLockExclusive(bucket);
    change(bucket);
    table.Table().ReleaseBucketLock(bucket);
    table.Table().ReleaseTableLockShared();
  }

  // The record of `table` whose key equals `key`, searched under the table and bucket locks.
  static LIST_ENTRY* Find(Correlators::TupleTable& table, const Correlators::_QV_CORRELATOR_TUPLE* key) {
    table.Table().AcquireTableLockShared();
    Utils::HashBucket* bucket = table.Bucket(key);
    table.Table().AcquireBucketLockShared(bucket);
    LIST_ENTRY* found = table.Find(bucket, key);
    table.Table().ReleaseBucketLock(bucket);
    table.Table().ReleaseTableLockShared();
    return found;
  }

  // A live instance in its instance table with state `state`, enlisted through lookup 0.
  Correlators::_QV_CORRELATOR_INSTANCE* AddInstance(std::uint32_t a, std::uint32_t b, std::uint16_t state = 1) {
    Correlators::_QV_CORRELATOR_TUPLE* key = Key({a, b}, 0);
    Correlators::_QV_CORRELATOR_INSTANCE* instance = nullptr;
    EXPECT_EQ(Correlators::CreateCorrelatorInstance(key, 1, 0, &instance), STATUS_SUCCESS);
    Correlators::QvTupleFree(nullptr, key);
    instance->State = state;
    Insert(*tables_.Instances(0), instance);
    EXPECT_EQ(Correlators::EnlistCorrelator(context_, 0, instance), STATUS_SUCCESS);
    return instance;
  }

  // Whether a wildcard table holds an entry for (value).
  bool HasWildcardEntry(std::uint16_t table, std::uint32_t value) {
    Correlators::_QV_CORRELATOR_TUPLE* key = Key({value}, table);
    const bool found = Find(*tables_.Wildcards(table), key) != nullptr;
    Correlators::QvTupleFree(nullptr, key);
    return found;
  }

  BuiltConfig built_;
  Correlators::ConfigImage image_;
  Correlators::CorrelatorTables tables_;
  Correlators::TableContext context_{};
};

}  // namespace CorrelatorsTest
