// Intrusive list insert/remove against std::list as the baseline, both measured in the same run.

#include "NtCompat/ListEntry.h"

#include <benchmark/benchmark.h>

#include <list>
#include <vector>

namespace {

struct Item {
  LIST_ENTRY link;
  int value;
};

void BM_ListEntryQueue(benchmark::State& state) {
  std::vector<Item> items(static_cast<std::size_t>(state.range(0)));
  LIST_ENTRY head;
  InitializeListHead(&head);
  for (auto _ : state) {
    for (Item& item : items) InsertTailList(&head, &item.link);
    while (!IsListEmpty(&head)) benchmark::DoNotOptimize(RemoveHeadList(&head));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListEntryQueue)->Arg(1024);

void BM_StdListQueueBaseline(benchmark::State& state) {
  std::list<int> list;
  for (auto _ : state) {
    for (int i = 0; i < state.range(0); ++i) list.push_back(i);
    while (!list.empty()) {
      benchmark::DoNotOptimize(list.front());
      list.pop_front();
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StdListQueueBaseline)->Arg(1024);

}  // namespace
