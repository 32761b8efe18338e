// Pairing-heap push/pop against std::priority_queue as the baseline, both measured in the same run:
// filling and draining, and the steady churn of a timer queue (pop the earliest, push a later one).

#include "Source/Core/Containers/PairingHeap.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <queue>
#include <random>
#include <utility>
#include <vector>

namespace {

using Entry = std::pair<std::uint64_t, void*>;
using MinQueue = std::priority_queue<Entry, std::vector<Entry>, std::greater<>>;

std::vector<std::uint64_t> RandomKeys(std::size_t count) {
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> keys(count);
  for (auto& key : keys) key = rng() % 1'000'000;
  return keys;
}

void BM_PairingHeapPushPopAll(benchmark::State& state) {
  const auto keys = RandomKeys(static_cast<std::size_t>(state.range(0)));
  Utils::PairingHeap heap;
  std::vector<Utils::_HEAP_NODE*> nodes;
  for (std::size_t i = 0; i < keys.size(); ++i) nodes.push_back(Utils::PairingHeap::CreateNode(nullptr));
  for (auto _ : state) {
    for (std::size_t i = 0; i < keys.size(); ++i) heap.Push(nodes[i], keys[i]);
    while (Utils::_HEAP_NODE* node = heap.Pop()) benchmark::DoNotOptimize(node);
  }
  for (Utils::_HEAP_NODE* node : nodes) heap.FreeNode(node);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PairingHeapPushPopAll)->Arg(1024);

void BM_PriorityQueuePushPopAllBaseline(benchmark::State& state) {
  const auto keys = RandomKeys(static_cast<std::size_t>(state.range(0)));
  MinQueue queue;
  for (auto _ : state) {
    for (std::uint64_t key : keys) queue.emplace(key, nullptr);
    while (!queue.empty()) {
      benchmark::DoNotOptimize(queue.top());
      queue.pop();
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PriorityQueuePushPopAllBaseline)->Arg(1024);

void BM_PairingHeapChurn(benchmark::State& state) {
  const auto keys = RandomKeys(static_cast<std::size_t>(state.range(0)));
  Utils::PairingHeap heap;
  std::vector<Utils::_HEAP_NODE*> nodes;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    nodes.push_back(Utils::PairingHeap::CreateNode(nullptr));
    heap.Push(nodes.back(), keys[i]);
  }
  std::uint64_t step = 0;
  for (auto _ : state) {
    Utils::_HEAP_NODE* node = heap.Pop();
    heap.Push(node, node->Key + keys[step++ & (keys.size() - 1)]);
  }
  while (heap.Pop() != nullptr) {
  }
  for (Utils::_HEAP_NODE* node : nodes) heap.FreeNode(node);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PairingHeapChurn)->Arg(1024);

void BM_PriorityQueueChurnBaseline(benchmark::State& state) {
  const auto keys = RandomKeys(static_cast<std::size_t>(state.range(0)));
  MinQueue queue;
  for (std::uint64_t key : keys) queue.emplace(key, nullptr);
  std::uint64_t step = 0;
  for (auto _ : state) {
    const Entry top = queue.top();
    queue.pop();
    queue.emplace(top.first + keys[step++ & (keys.size() - 1)], top.second);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PriorityQueueChurnBaseline)->Arg(1024);

}  // namespace
