#include "Source/Core/Containers/HashTable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "Tests/Source/Core/Containers/HashTableItems.h"

namespace {

using Utils::HashBucket;
using Utils::HashTable;
using namespace HashTableItems;

// The whole locking protocol of one insertion; false when the key was there already.
bool InsertKey(HashTable& table, Item* item) {
  AscendingOrder order;
  table.AcquireTableLockShared();
  HashBucket* bucket = nullptr;
  EXPECT_EQ(table.GetBucketByKey(&item->key, &bucket), STATUS_SUCCESS);
  table.AcquireBucketLockExclusive(bucket);
  LIST_ENTRY* found = nullptr;
  const bool fresh = table.FindElement(bucket, &item->key, &order, &found) == STATUS_NOT_FOUND;
  if (fresh) table.InsertElement(bucket, &order, &item->link);
  table.ReleaseBucketLock(bucket);
  table.ReleaseTableLockShared();
  return fresh;
}

Item* FindKey(HashTable& table, std::uint64_t key) {
  AscendingOrder order;
  table.AcquireTableLockShared();
  HashBucket* bucket = nullptr;
  table.GetBucketByKey(&key, &bucket);
  table.AcquireBucketLockShared(bucket);
  LIST_ENTRY* found = nullptr;
  const NTSTATUS status = table.FindElement(bucket, &key, &order, &found);
  table.ReleaseBucketLock(bucket);
  table.ReleaseTableLockShared();
  if (status != STATUS_SUCCESS) {
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(status, STATUS_NOT_FOUND);
    return nullptr;
  }
  return CONTAINING_RECORD(found, Item, link);
}

// Every bucket holds the keys that hash to it (in ascending order when `ordered`) and counts them.
void ExpectConsistentBuckets(HashTable& table, Utils::IHashValue& hash, bool ordered = true) {
  for (std::uint32_t i = 0; i < table.GetBucketCount(); ++i) {
    HashBucket* bucket = nullptr;
    ASSERT_EQ(table.GetBucketByHashValue(i, &bucket), STATUS_SUCCESS);
    LIST_ENTRY* head = nullptr;
    table.GetBucketList(bucket, &head);
    std::uint32_t count = 0;
    std::uint64_t previous = 0;
    for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink, ++count) {
      ASSERT_EQ(hash.ComputeHashByValue(e) % table.GetBucketCount(), i);
      if (ordered && count > 0) {
        ASSERT_LT(previous, KeyOf(e));
      }
      previous = KeyOf(e);
    }
    ASSERT_EQ(table.GetBucketDepth(bucket), count);
  }
}

TEST(HashTableTest, GrowthAtReleaseOfTheSharedLock) {
  struct Case {
    const char* name;
    std::uint32_t buckets;
    std::uint32_t target;
    std::vector<std::uint64_t> keys;
    std::uint32_t bucketsAfter;
  };
  std::vector<std::uint64_t> many;  // 2049 elements, two in bucket 0 of 8193
  for (std::uint64_t k = 0; k < 2048; ++k) many.push_back(k);
  many.push_back(8193);
  const Case cases[] = {
      {"a bucket of 3 in a table of 5 doubles it", 8, 2, {1, 2, 0, 8, 16}, 16},
      {"a bucket of 3 in a table of 3 is not ready", 8, 2, {0, 8, 16}, 8},
      {"a flag cleared when not ready stays cleared", 8, 2, {0, 8, 16, 1}, 8},
      {"no target depth, no growth", 8, 0, {1, 2, 0, 8, 16, 24, 32}, 8},
      {"depth at the target does not grow", 8, 2, {1, 2, 3, 0, 8}, 8},
      {"8192 buckets still grow", 8192, 1, many, 16384},
      {"more than 8192 never grow", 8193, 1, many, 8193},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityHash hash;
    HashTable table;
    ASSERT_EQ(table.Initialize(&hash, c.buckets, false, false), STATUS_SUCCESS);
    table.SetTargetBucketDepth(c.target);
    std::vector<Item> items(c.keys.size());
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      items[i].key = c.keys[i];
      ASSERT_TRUE(InsertKey(table, &items[i]));
    }
    EXPECT_EQ(table.GetBucketCount(), c.bucketsAfter);
    for (Item& item : items) EXPECT_EQ(FindKey(table, item.key), &item);
    ExpectConsistentBuckets(table, hash);
  }
}

TEST(HashTableTest, FindStopsAtTheComparersStopAndRemoveUnlinks) {
  IdentityHash hash;
  HashTable table;
  ASSERT_EQ(table.Initialize(&hash, 4, true, false), STATUS_SUCCESS);
  Item items[4] = {{{}, 12}, {{}, 4}, {{}, 8}, {{}, 5}};
  for (Item& item : items) ASSERT_TRUE(InsertKey(table, &item));
  Item duplicate{{}, 8};
  EXPECT_FALSE(InsertKey(table, &duplicate));
  // Bucket 0 holds 4, 8, 12 in order; looking for 6 stops at 8.
  EXPECT_EQ(FindKey(table, 6), nullptr);
  EXPECT_EQ(FindKey(table, 12), &items[0]);

  HashBucket* bucket = nullptr;
  std::uint64_t key = 8;
  table.AcquireTableLockShared();
  table.GetBucketByKey(&key, &bucket);
  table.AcquireBucketLockExclusive(bucket);
  EXPECT_EQ(table.GetBucketDepth(bucket), 3u);
  table.RemoveElement(bucket, &items[2].link);
  EXPECT_EQ(table.GetBucketDepth(bucket), 2u);
  table.ReleaseBucketLock(bucket);
  table.ReleaseTableLockShared();
  EXPECT_EQ(FindKey(table, 8), nullptr);
  EXPECT_EQ(FindKey(table, 12), &items[0]);
}

TEST(HashTableTest, SetBucketCountRehashesKeepingOrder) {
  for (bool unfair : {false, true}) {
    MixingHash hash;
    HashTable table;
    ASSERT_EQ(table.Initialize(&hash, 3, unfair, unfair), STATUS_SUCCESS);
    std::vector<Item> items(300);
    for (std::size_t i = 0; i < items.size(); ++i) {
      items[i].key = i * 7;
      ASSERT_TRUE(InsertKey(table, &items[i]));
    }
    // Each new bucket draws from one old bucket when the count is a multiple: the order survives.
    for (std::uint32_t count : {6u, 24u, 96u}) {
      ASSERT_EQ(table.SetBucketCount(count), STATUS_SUCCESS);
      EXPECT_EQ(table.GetBucketCount(), count);
      ExpectConsistentBuckets(table, hash);
      for (Item& item : items) ASSERT_EQ(FindKey(table, item.key), &item);
    }
    // Otherwise old buckets are appended one after the other: every element is still in its bucket.
    ASSERT_EQ(table.SetBucketCount(5), STATUS_SUCCESS);
    ExpectConsistentBuckets(table, hash, false);
    EXPECT_EQ(table.SetBucketCount(0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(table.GetBucketCount(), 5u);
  }
}

// The bucket of a hash is the hash modulo the bucket count, for every count a table may have (also
// after growth and SetBucketCount), 32-bit hashes at both ends and between, and 64-bit hashes.
TEST(HashTableTest, BucketIsTheHashModuloTheCount) {
  std::vector<std::uint64_t> hashes = {
      0, 1, 2, 11, 12, 13, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF, 0x100000000ull, 0x123456789ABCDEFull, ~0ull};
  std::uint64_t x = 0x306E;
  for (int i = 0; i < 2000; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    hashes.push_back(x >> 32);
  }
  auto check = [&](HashTable& table) {
    const std::uint32_t count = table.GetBucketCount();
    for (std::uint64_t hash : hashes) {
      HashBucket* bucket = nullptr;
      HashBucket* expected = nullptr;
      ASSERT_EQ(table.GetBucketByHashValue(hash, &bucket), STATUS_SUCCESS);
      ASSERT_EQ(table.GetBucketByHashValue(hash % count, &expected), STATUS_SUCCESS);
      ASSERT_EQ(bucket, expected) << "hash " << hash << ", " << count << " buckets";
    }
  };
  IdentityHash identity;
  for (std::uint32_t count : {1u, 2u, 3u, 7u, 12u, 24u, 384u, 1000u, 12288u, 65521u}) {
    HashTable table;
    ASSERT_EQ(table.Initialize(&identity, count, false, false), STATUS_SUCCESS);
    check(table);
    ASSERT_EQ(table.SetBucketCount(count * 2 + 1), STATUS_SUCCESS);
    check(table);
  }
}

TEST(HashTableTest, InitializeRejectsBadArguments) {
  IdentityHash hash;
  HashTable table;
  EXPECT_EQ(table.Initialize(nullptr, 8, false, false), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(table.Initialize(&hash, 0, false, false), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(table.Initialize(&hash, 0x7FFFFFFF, true, false), STATUS_INTEGER_OVERFLOW);
  EXPECT_EQ(table.Initialize(&hash, 8, false, false), STATUS_SUCCESS);
  EXPECT_EQ(table.Initialize(&hash, 8, false, false), STATUS_UNSUCCESSFUL);
}

// Threads insert disjoint keys (and look up keys already inserted) while the table grows from 8
// buckets under them; afterwards every key is found exactly where its hash puts it.
TEST(HashTableConcurrency, GrowsUnderConcurrentInsertsAndFindsEveryKey) {
  for (bool unfair : {false, true}) {
    SCOPED_TRACE(unfair ? "unfair locks" : "read-write locks");
    MixingHash hash;
    HashTable table;
    ASSERT_EQ(table.Initialize(&hash, 8, !unfair, unfair), STATUS_SUCCESS);
    table.SetTargetBucketDepth(2);
    constexpr int kThreads = 4;
    constexpr std::uint64_t kPerThread = 3000;
    std::vector<Item> items(kThreads * kPerThread);
    for (std::size_t i = 0; i < items.size(); ++i) items[i].key = i;
    std::vector<std::thread> threads;
    std::atomic<int> lost{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (std::uint64_t i = 0; i < kPerThread; ++i) {
          Item* item = &items[t * kPerThread + i];
          if (!InsertKey(table, item)) lost++;
          // One of this thread's earlier keys must stay visible through every growth.
          const std::uint64_t earlier = t * kPerThread + i / 2;
          if (FindKey(table, earlier) != &items[earlier]) lost++;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(lost.load(), 0);
    EXPECT_GT(table.GetBucketCount(), 8u);
    for (Item& item : items) ASSERT_EQ(FindKey(table, item.key), &item);
    ExpectConsistentBuckets(table, hash);
  }
}

}  // namespace
