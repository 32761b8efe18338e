// Hash-table lookup and insert under 1 and 4 threads, against std::unordered_map behind one mutex as
// the baseline, both measured in the same run.

#include "Source/Core/Containers/HashTable.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Tests/Source/Core/Containers/HashTableItems.h"

namespace {

// Key counts (and bucket counts) are powers of two: 1024 fits the caches, 65536 does not.
std::uint64_t g_keys = 0;

using HashTableItems::AscendingOrder;
using HashTableItems::Item;
using HashTableItems::MixingHash;

// Shared by the threads of one benchmark; built before they start.
MixingHash g_hash;
AscendingOrder g_order;
Utils::HashTable* g_table = nullptr;
std::vector<Item>* g_items = nullptr;  // keys 0 .. keyCount-1 are in the table
std::vector<Item>* g_spare = nullptr;  // keys keyCount .. for insertion, one range per thread
std::unordered_map<std::uint64_t, Item*>* g_map = nullptr;
std::mutex g_mapLock;

void SetUpTable(const benchmark::State& state) {
  g_keys = static_cast<std::uint64_t>(state.range(1));
  const std::uint64_t keyCount = g_keys;
  g_table = new Utils::HashTable;
  g_table->Initialize(&g_hash, static_cast<std::uint32_t>(keyCount), true, state.range(0) != 0);
  g_items = new std::vector<Item>(keyCount);
  g_spare = new std::vector<Item>(keyCount);
  for (std::uint64_t i = 0; i < keyCount; ++i) {
    Item& item = (*g_items)[i];
    item.key = i;
    Utils::HashBucket* bucket = nullptr;
    g_table->GetBucketByKey(&item.key, &bucket);
    g_table->InsertElement(bucket, &g_order, &item.link);
    (*g_spare)[i].key = keyCount + i;
  }
}

void TearDownTable(const benchmark::State&) {
  delete g_table;
  delete g_items;
  delete g_spare;
}

void SetUpMap(const benchmark::State& state) {
  g_keys = static_cast<std::uint64_t>(state.range(0));
  const std::uint64_t keyCount = g_keys;
  g_map = new std::unordered_map<std::uint64_t, Item*>;
  g_map->reserve(2 * keyCount);
  g_items = new std::vector<Item>(keyCount);
  for (std::uint64_t i = 0; i < keyCount; ++i) {
    (*g_items)[i].key = i;
    g_map->emplace(i, &(*g_items)[i]);
  }
}

void TearDownMap(const benchmark::State&) {
  delete g_map;
  delete g_items;
}

// Each table benchmark runs with fair and unfair locks, over both key counts, on 1 and 4 threads.
void TableRuns(benchmark::internal::Benchmark* b) {
  for (const int unfair : {0, 1}) {
    for (const int keys : {1024, 65536}) b->Args({unfair, keys});
  }
  b->ArgNames({"unfair", "keys"})->Threads(1)->Threads(4)->Setup(SetUpTable)->Teardown(TearDownTable)->UseRealTime();
}

// The baselines run over both key counts, on 1 and 4 threads.
void MapRuns(benchmark::internal::Benchmark* b) {
  b->Arg(1024)
      ->Arg(65536)
      ->ArgName("keys")
      ->Threads(1)
      ->Threads(4)
      ->Setup(SetUpMap)
      ->Teardown(TearDownMap)
      ->UseRealTime();
}

void BM_HashTableLookup(benchmark::State& state) {
  const std::uint64_t keyCount = g_keys;
  std::uint64_t key = static_cast<std::uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    key = (key + 40503) & (keyCount - 1);
    g_table->AcquireTableLockShared();
    Utils::HashBucket* bucket = nullptr;
    g_table->GetBucketByKey(&key, &bucket);
    g_table->AcquireBucketLockShared(bucket);
    LIST_ENTRY* found = nullptr;
    g_table->FindElement(bucket, &key, &g_order, &found);
    g_table->ReleaseBucketLock(bucket);
    g_table->ReleaseTableLockShared();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashTableLookup)->Apply(TableRuns);

void BM_UnorderedMapMutexLookupBaseline(benchmark::State& state) {
  const std::uint64_t keyCount = g_keys;
  std::uint64_t key = static_cast<std::uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    key = (key + 40503) & (keyCount - 1);
    std::lock_guard lock(g_mapLock);
    auto it = g_map->find(key);
    benchmark::DoNotOptimize(it);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedMapMutexLookupBaseline)->Apply(MapRuns);

// An insert of a new key followed by its removal, so that the table stays the same size.
void BM_HashTableInsert(benchmark::State& state) {
  const std::uint64_t keyCount = g_keys;
  const std::uint64_t base = static_cast<std::uint64_t>(state.thread_index()) * (keyCount / 4);
  std::uint64_t i = 0;
  for (auto _ : state) {
    Item& item = (*g_spare)[base + (i++ & (keyCount / 4 - 1))];
    g_table->AcquireTableLockShared();
    Utils::HashBucket* bucket = nullptr;
    g_table->GetBucketByKey(&item.key, &bucket);
    g_table->AcquireBucketLockExclusive(bucket);
    LIST_ENTRY* found = nullptr;
    if (g_table->FindElement(bucket, &item.key, &g_order, &found) == STATUS_NOT_FOUND) {
      g_table->InsertElement(bucket, &g_order, &item.link);
      g_table->RemoveElement(bucket, &item.link);
    }
    g_table->ReleaseBucketLock(bucket);
    g_table->ReleaseTableLockShared();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashTableInsert)->Apply(TableRuns);

void BM_UnorderedMapMutexInsertBaseline(benchmark::State& state) {
  const std::uint64_t keyCount = g_keys;
  const std::uint64_t base = keyCount + static_cast<std::uint64_t>(state.thread_index()) * (keyCount / 4);
  std::uint64_t i = 0;
  for (auto _ : state) {
    const std::uint64_t key = base + (i++ & (keyCount / 4 - 1));
    std::lock_guard lock(g_mapLock);
    auto [it, inserted] = g_map->emplace(key, nullptr);
    if (inserted) g_map->erase(it);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedMapMutexInsertBaseline)->Apply(MapRuns);

}  // namespace
