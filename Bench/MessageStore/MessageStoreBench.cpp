// The message store's bookkeeping with a 20000-record backlog, against a std::deque + std::unordered_map
// doing the same bookkeeping (list order with high priority at the front, due-time test at each pass,
// passes of 25, acknowledgement by transaction id, removal at the next pass) in the same run:
// - add + pass + ack per record, behind a backlog already sent once and not yet due again;
// - draining a backlog of 20000 new records in passes of 25, each pass acknowledged by the cloud.
// The whole store, with its queue hand-offs, is measured once more for reference.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <deque>
#include <future>
#include <memory>
#include <unordered_map>
#include <vector>

#include "Platform/Clock/Clock.h"
#include "Source/Communications/MessageStore/MessageRecordList.h"
#include "Source/Communications/MessageStore/MessageStore.h"
#include "Source/Communications/Protocol/CloudProtoMessages.h"

namespace {

using namespace Communications;

constexpr std::size_t kBacklog = 20000;
constexpr std::uint64_t kBatch = 25;
constexpr std::uint64_t kStep = 32 * Platform::kTicksPerSecond;
constexpr std::uint64_t kCeiling = 256 * Platform::kTicksPerSecond;
constexpr std::uint64_t kStart = 1000 * Platform::kTicksPerSecond;

MessageRecord NewEvent(std::uint64_t id) {
  auto event = std::make_shared<CloudProtoEvent>();
  event->txID = id;
  event->eventType = 0x10800001;
  MessageRecord record;
  record.kind = MessageRecord::Kind::event;
  record.transactionID = id;
  record.message = std::move(event);
  return record;
}

// The baseline: the list as a deque walked from the front at every pass, an index of event records by
// transaction id, acknowledged and removed records dropped by one compaction at the next pass.
class DequeStore {
 public:
  void PushBack(MessageRecord record) { Insert(std::move(record), false); }
  void PushFront(MessageRecord record) { Insert(std::move(record), true); }

  template <class Block>
  std::uint64_t Pass(std::uint64_t now, std::uint64_t batch, Block&& block) {
    if (dropped_ != 0) {
      std::erase_if(records_, [](const std::unique_ptr<Entry>& e) { return e->dropped; });
      dropped_ = 0;
    }
    std::uint64_t handed = 0;
    for (auto& entry : records_) {
      if (handed >= batch) break;
      MessageRecord& r = entry->record;
      const std::uint64_t delay = std::min(kCeiling, (r.retryCount + 1) * kStep);
      if (r.lastSendTime && now - *r.lastSendTime <= delay) continue;
      ++handed;
      const RecordAction action = block(r);
      if (action == RecordAction::keepOnError) {
        ++r.errorCount;
        break;
      }
      r.lastSendTime = now;
      if (action == RecordAction::remove) {
        r.needsRemoval = true;
        entry->dropped = true;
        ++dropped_;
      } else {
        ++r.retryCount;
      }
    }
    return handed;
  }

  bool RemoveEvent(std::uint64_t id) {
    auto found = index_.find(id);
    if (found == index_.end()) return false;
    found->second->dropped = true;
    ++dropped_;
    index_.erase(found);
    return true;
  }

 private:
  struct Entry {
    MessageRecord record;
    bool dropped = false;
  };
  void Insert(MessageRecord record, bool front) {
    auto entry = std::make_unique<Entry>(Entry{std::move(record)});
    if (entry->record.kind == MessageRecord::Kind::event) index_[entry->record.transactionID] = entry.get();
    if (front) {
      records_.push_front(std::move(entry));
    } else {
      records_.push_back(std::move(entry));
    }
  }
  std::deque<std::unique_ptr<Entry>> records_;
  std::unordered_map<std::uint64_t, Entry*> index_;
  std::size_t dropped_ = 0;
};

struct Sent {
  std::vector<std::uint64_t> ids;
  RecordAction operator()(const MessageRecord& record) {
    ids.push_back(record.transactionID);
    return RecordAction::keep;
  }
};

template <class Store>
void FillSentBacklog(Store& store, std::uint64_t& nextId) {
  for (std::size_t i = 0; i < kBacklog; ++i) store.PushBack(NewEvent(nextId++));
  Sent sent;
  while (store.Pass(kStart, kBatch, sent) != 0) {
  }
}

template <class Store>
void AddPassAck(benchmark::State& state, Store& store) {
  std::uint64_t nextId = 1;
  FillSentBacklog(store, nextId);
  const std::uint64_t now = kStart + Platform::kTicksPerSecond;  // the backlog is not due again yet
  Sent sent;
  for (auto _ : state) {
    const std::uint64_t id = nextId++;
    store.PushBack(NewEvent(id));
    sent.ids.clear();
    if (store.Pass(now, kBatch, sent) != 1 || sent.ids[0] != id) state.SkipWithError("wrong record handed out");
    if (!store.RemoveEvent(id)) state.SkipWithError("acknowledgement found nothing");
  }
  state.SetItemsProcessed(state.iterations());
}

template <class Store>
void Drain(benchmark::State& state) {
  std::uint64_t handedTotal = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<Store>();
    std::uint64_t nextId = 1;
    for (std::size_t i = 0; i < kBacklog; ++i) {
      if (i % 97 == 0) {
        store->PushFront(NewEvent(nextId++));
      } else {
        store->PushBack(NewEvent(nextId++));
      }
    }
    state.ResumeTiming();
    Sent sent;
    std::uint64_t now = kStart;
    for (;;) {
      sent.ids.clear();
      if (store->Pass(now, kBatch, sent) == 0) break;
      handedTotal += sent.ids.size();
      for (std::uint64_t id : sent.ids) store->RemoveEvent(id);  // the cloud acknowledges the pass
      now += Platform::kTicksPerMillisecond;
    }
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  if (handedTotal != kBacklog * state.iterations()) state.SkipWithError("records lost");
  state.SetItemsProcessed(static_cast<std::int64_t>(handedTotal));
}

struct RecordList : MessageRecordList {
  RecordList() : MessageRecordList(kStep, kCeiling) {}
};

void BM_AddPassAck_Backlog20000_RecordList(benchmark::State& state) {
  RecordList store;
  AddPassAck(state, store);
}
void BM_AddPassAck_Backlog20000_DequeBaseline(benchmark::State& state) {
  DequeStore store;
  AddPassAck(state, store);
}
void BM_Drain20000InPassesOf25_RecordList(benchmark::State& state) { Drain<RecordList>(state); }
void BM_Drain20000InPassesOf25_DequeBaseline(benchmark::State& state) { Drain<DequeStore>(state); }

// The whole store: addEvent and processAcknowledgement hand over to the store's queue, the pass runs
// synchronously on it.
void BM_AddPassAck_Backlog20000_MessageStoreWithQueue(benchmark::State& state) {
  MessageStore store;
  store.setMaxCapacity(2 * kBacklog);  // room beside the backlog
  for (std::size_t i = 0; i < kBacklog; ++i) (void)store.addEvent(1, {}, false);
  auto keep = [](const std::shared_ptr<const CloudProtoMessage>&, std::uint64_t, std::uint64_t) {
    return RecordAction::keep;
  };
  while (store.process(kBatch, keep) != 0) {
  }
  for (auto _ : state) {
    if (!store.addEvent(1, {}, false)) state.SkipWithError("refused");
    std::uint64_t id = 0;
    store.process(kBatch, [&](const std::shared_ptr<const CloudProtoMessage>& message, std::uint64_t, std::uint64_t) {
      id = message->As<CloudProtoEvent>()->txID;
      return RecordAction::keep;
    });
    std::promise<bool> done;
    store.processAcknowledgement(id, [&](bool removed) { done.set_value(removed); });
    if (!done.get_future().get()) state.SkipWithError("acknowledgement found nothing");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_AddPassAck_Backlog20000_RecordList);
BENCHMARK(BM_AddPassAck_Backlog20000_DequeBaseline);
BENCHMARK(BM_Drain20000InPassesOf25_RecordList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Drain20000InPassesOf25_DequeBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddPassAck_Backlog20000_MessageStoreWithQueue);

}  // namespace
