#include "Source/Communications/MessageStore/MessageStore.h"

#include <atomic>
#include <utility>
#include <variant>

#include "CoreUtils/Log.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Dispatch/Inbox.h"
#include "Source/Communications/MessageStore/MessageRecordList.h"
#include "Source/Communications/Protocol/CloudProtoMessages.h"

namespace Communications {

namespace {

constexpr std::uint64_t Ticks(double seconds) {
  return static_cast<std::uint64_t>(seconds * static_cast<double>(Platform::kTicksPerSecond));
}

MessageRecord NewRecord(MessageRecord::Kind kind, std::uint64_t transactionID,
                        std::shared_ptr<const CloudProtoMessage> message, std::size_t bytes) {
  MessageRecord record;
  record.kind = kind;
  record.transactionID = transactionID;
  record.message = std::move(message);
  record.bytes = bytes;
  return record;
}

}  // namespace

struct MessageStore::State {
  std::atomic<std::int64_t> maxCapacity{kDefaultMaxCapacity};
  std::atomic<std::int64_t> maxBytes{kDefaultMaxBytes};
  QVDAtomicInteger internalSize;
  // Bytes of the records counted, and of the additions admitted but not applied yet (see waiting).
  std::atomic<std::int64_t> listBytes{0};
  std::atomic<std::int64_t> waitingBytes{0};
  // Additions admitted but not applied yet. The capacity check counts them too: while a pass holds the
  // queue (its send waiting for a peer that does not read), additions would otherwise pile up unbounded.
  std::atomic<std::int64_t> waiting{0};
  // Acknowledged ids not applied yet, bounded in the same way (see processAcknowledgements).
  std::atomic<std::int64_t> waitingAcknowledgements{0};
  std::atomic<std::size_t> capacity{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> refusedInBurst{0};
  // Records queue only.
  MessageRecordList records{Ticks(kMinimumResendDelay), Ticks(kMaximumResendDelay)};

  // Additions and acknowledgements not applied yet, in submission order.
  struct Addition {
    MessageRecord record;
    bool atFront;
  };
  // The cloud acknowledged these ids (those of one read, usually).
  struct Acknowledgements {
    std::vector<std::uint64_t> transactionIDs;
    std::function<void(std::uint64_t removed, std::uint64_t ignored)> completion;
  };
  Platform::Dispatch::Inbox<std::variant<Addition, Acknowledgements>> inbox;

  // Messages of acknowledged events, destroyed outside the records queue: by the next addEvent (the
  // kernel reader, whose memory they are), or by a pass that hands nothing out. Freeing them was the
  // largest part of applying an acknowledgement, and every pass waits for the queue.
  Platform::Dispatch::Inbox<std::shared_ptr<const CloudProtoMessage>> released;

  void Counted() {
    internalSize.set(static_cast<std::int64_t>(records.Length()));
    capacity.store(records.Capacity(), std::memory_order_relaxed);
    listBytes.store(static_cast<std::int64_t>(records.Bytes()), std::memory_order_relaxed);
  }

  // Passes about to wait for the records queue, or waiting for it.
  std::atomic<int> passesWaiting{0};

  // Records queue only: applies what waits in the inbox.
  void ApplyInbox() {
    auto taken = inbox.Take();
    Apply(taken);
  }

  // Records queue only, as the queue's block for the inbox: applies it a few operations at a time, and
  // gives the queue up as soon as a pass waits for it; the pass applies the rest first thing on its own
  // thread instead of waiting for all of it here (and for a wake-up when the wait outlasts its spin).
  // Returns false when operations are left that no pass will take: the caller schedules itself again.
  bool DrainInbox() {
    std::vector<std::variant<Addition, Acknowledgements>> some;
    for (std::size_t round = 0; round < kDrainRounds; ++round) {
      if (passesWaiting.load(std::memory_order_acquire) != 0) return true;  // the pass takes the rest
      const bool none = inbox.TakeSome(kDrainStep, some);
      Apply(some);
      if (none) return true;
    }
    return passesWaiting.load(std::memory_order_acquire) != 0;
  }
  // Schedules the queue's block for the inbox, which schedules itself again while it leaves operations
  // that no pass will take. A queue being destroyed takes no new block but runs this one: it applies
  // the rest at once, so no operation (nor its completion) is lost with the store.
  static void ScheduleDrain(const std::shared_ptr<Platform::Dispatch::Queue>& queue, std::shared_ptr<State> state) {
    queue->AsyncAnyThread([weak = std::weak_ptr(queue), state = std::move(state)]() mutable {
      if (state->DrainInbox()) return;
      if (auto again = weak.lock()) {
        ScheduleDrain(again, std::move(state));
      } else {
        state->ApplyInbox();
      }
    });
  }

  // Operations applied between two looks for a waiting pass, and the looks one block makes.
  static constexpr std::size_t kDrainStep = 8;
  static constexpr std::size_t kDrainRounds = 16;

  void Apply(std::vector<std::variant<Addition, Acknowledgements>>& taken) {
    for (auto& operation : taken) {
      if (auto* addition = std::get_if<Addition>(&operation)) {
        const auto bytes = static_cast<std::int64_t>(addition->record.bytes);
        if (addition->atFront) {
          records.PushFront(std::move(addition->record));
        } else {
          records.PushBack(std::move(addition->record));
        }
        internalSize.increment();
        // Counted in the list before it leaves the waiting ones, so the check never sees it in neither.
        listBytes.store(static_cast<std::int64_t>(records.Bytes()), std::memory_order_relaxed);
        waitingBytes.fetch_sub(bytes, std::memory_order_relaxed);
        waiting.fetch_sub(1, std::memory_order_relaxed);
        capacity.store(records.Capacity(), std::memory_order_relaxed);
      } else {
        auto& acknowledgements = std::get<Acknowledgements>(operation);
        std::uint64_t removed = 0;
        std::vector<std::shared_ptr<const CloudProtoMessage>> freed;
        for (const std::uint64_t transactionID : acknowledgements.transactionIDs) {
          std::shared_ptr<const CloudProtoMessage> message;
          if (records.RemoveEvent(transactionID, &message)) ++removed;
          if (message) freed.push_back(std::move(message));
        }
        Counted();
        waitingAcknowledgements.fetch_sub(static_cast<std::int64_t>(acknowledgements.transactionIDs.size()),
                                          std::memory_order_relaxed);
        // Handed to the freeing side before the completion: once the cloud's acknowledgement is
        // reported applied, the next addition or idle pass frees its messages.
        if (!freed.empty()) (void)released.PutAll(freed);
        if (acknowledgements.completion) {
          acknowledgements.completion(removed, acknowledgements.transactionIDs.size() - removed);
        }
      }
    }
  }
};

MessageStore::MessageStore()
    : state_(std::make_shared<State>()), recordsQueue_(Platform::Dispatch::Queue::CreateSerial(kQueueLabel)) {}

// What waits in the inbox is applied (and completed) before the store is gone. Destroying the queue
// alone would not do: the inbox's drain block holds the queue while it submits itself again, so the
// last reference may go on the queue's thread, which is then detached and applies the rest after this
// returns. Blocks left behind hold the state themselves and find the inbox empty.
MessageStore::~MessageStore() {
  if (recordsQueue_->IsCurrent()) {
    state_->ApplyInbox();  // destroyed by a block of its own queue, which a Sync here would deadlock
  } else {
    recordsQueue_->Sync([state = state_] { state->ApplyInbox(); });
  }
}

QVDAtomicInteger& MessageStore::lastTransactionID() {
  static QVDAtomicInteger last;
  return last;
}

std::int64_t MessageStore::maxCapacity() const { return state_->maxCapacity.load(std::memory_order_relaxed); }

void MessageStore::setMaxCapacity(std::int64_t capacity) {
  state_->maxCapacity.store(capacity, std::memory_order_relaxed);
}

std::int64_t MessageStore::maxBytes() const { return state_->maxBytes.load(std::memory_order_relaxed); }

void MessageStore::setMaxBytes(std::int64_t bytes) { state_->maxBytes.store(bytes, std::memory_order_relaxed); }

std::int64_t MessageStore::heldBytes() const {
  return state_->listBytes.load(std::memory_order_relaxed) + state_->waitingBytes.load(std::memory_order_relaxed);
}

std::int64_t MessageStore::size() const { return state_->internalSize.get(); }

std::uint64_t MessageStore::refusedCount() const { return state_->refused.load(std::memory_order_relaxed); }

// The capacity check, in records and in bytes. A full store refuses; the first refusal of a run of
// refusals is logged, and the first admission after the run reports how many records it lost, so loss
// never goes unseen. Records still waiting for the queue count as held. (Two callers at once may each
// take the last place.)
bool MessageStore::admit(std::size_t bytes) {
  State& state = *state_;
  const std::int64_t capacity = state.maxCapacity.load(std::memory_order_relaxed);
  const std::int64_t byteCapacity = state.maxBytes.load(std::memory_order_relaxed);
  const bool fullOfRecords = state.internalSize.get() + state.waiting.load(std::memory_order_relaxed) >= capacity;
  if (fullOfRecords || heldBytes() + static_cast<std::int64_t>(bytes) > byteCapacity) {
    state.refused.fetch_add(1, std::memory_order_relaxed);
    if (state.refusedInBurst.fetch_add(1, std::memory_order_relaxed) == 0) {
      Log::error([&] {
        return "Message store is full (" +
               (fullOfRecords ? std::to_string(capacity) + " records" : std::to_string(byteCapacity) + " bytes") +
               "): refusing new records";
      });
    }
    return false;
  }
  if (const std::uint64_t lost = state.refusedInBurst.exchange(0, std::memory_order_relaxed); lost != 0) {
    Log::error(
        [&] { return "Message store accepts records again after refusing " + std::to_string(lost) + " while full"; });
  }
  state.waitingBytes.fetch_add(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
  state.waiting.fetch_add(1, std::memory_order_relaxed);
  return true;
}

template <class Operation>
void MessageStore::enqueue(Operation operation) {
  if (state_->inbox.Put(std::move(operation))) State::ScheduleDrain(recordsQueue_, state_);
}

void MessageStore::submit(MessageRecord record, bool atFront) { enqueue(State::Addition{std::move(record), atFront}); }

std::expected<void, MessageStore::Error> MessageStore::addEvent(std::uint32_t eventType, Bytes eventData,
                                                                bool isHighPriority) {
  // Destroyed here, off the records queue, on the thread that (in the daemon) made them.
  const auto freed = state_->released.Take();
  const std::size_t bytes = kRecordBytes + eventData.size();
  if (!admit(bytes)) return std::unexpected(Error::overflow);
  // The increment returns the value before it, so the first id of the process is 1.
  const auto transactionID = static_cast<std::uint64_t>(lastTransactionID().increment() + 1);
  auto event = std::make_shared<CloudProtoEvent>();
  event->txID = transactionID;
  event->eventType = eventType;
  event->eventData = std::move(eventData);
  submit(NewRecord(MessageRecord::Kind::event, transactionID, std::move(event), bytes), isHighPriority);
  return {};
}

std::expected<void, MessageStore::Error> MessageStore::addAck(std::uint64_t transactionID) {
  if (!admit(kRecordBytes)) return std::unexpected(Error::overflow);
  auto ack = std::make_shared<CloudProtoEventAck>();
  ack->txID = transactionID;
  submit(NewRecord(MessageRecord::Kind::acknowledgement, transactionID, std::move(ack), kRecordBytes), false);
  return {};
}

template <class RunPass>
std::uint64_t MessageStore::pass(RunPass&& run) {
  std::uint64_t handedOut = 0;
  state_->passesWaiting.fetch_add(1, std::memory_order_release);
  recordsQueue_->Sync([&] {
    state_->passesWaiting.fetch_sub(1, std::memory_order_relaxed);
    State& state = *state_;
    state.ApplyInbox();
    state.records.PurgeMarked();
    state.Counted();
    // Continuous time: a wall-clock step neither delays nor hastens a resend.
    handedOut = run(state.records, Platform::CurrentClock().ContinuousTicks());
  });
  if (handedOut == 0) state_->released.Take();  // an idle pass frees what no addition came to free
  return handedOut;
}

std::uint64_t MessageStore::process(std::uint64_t batchCount, const ExecutionBlock& block) {
  return pass([&](MessageRecordList& records, std::uint64_t now) {
    return records.Pass(now, batchCount, [&](const MessageRecord& record) {
      return block(record.message, record.retryCount, record.errorCount);
    });
  });
}

std::uint64_t MessageStore::processBatch(std::uint64_t batchCount, const BatchExecutionBlock& block) {
  return pass([&](MessageRecordList& records, std::uint64_t now) { return records.PassBatch(now, batchCount, block); });
}

void MessageStore::processAcknowledgement(std::uint64_t transactionID, std::function<void(bool)> completion) {
  std::function<void(std::uint64_t, std::uint64_t)> single;
  if (completion) {
    single = [completion = std::move(completion)](std::uint64_t removed, std::uint64_t) { completion(removed != 0); };
  }
  processAcknowledgements({transactionID}, std::move(single));
}

void MessageStore::processAcknowledgements(std::vector<std::uint64_t> transactionIDs,
                                           std::function<void(std::uint64_t, std::uint64_t)> completion) {
  // A cloud acknowledges each stored event once, so no more ids wait usefully than the store holds
  // records. Those beyond (a cloud flooding acknowledgements while a pass waits for it to read) are
  // answered at once as matching nothing: an event they would have removed is sent again later.
  const auto count = static_cast<std::int64_t>(transactionIDs.size());
  if (state_->waitingAcknowledgements.load(std::memory_order_relaxed) >=
      state_->maxCapacity.load(std::memory_order_relaxed)) {
    if (completion) completion(0, transactionIDs.size());
    return;
  }
  state_->waitingAcknowledgements.fetch_add(count, std::memory_order_relaxed);
  enqueue(State::Acknowledgements{std::move(transactionIDs), std::move(completion)});
}

std::string MessageStore::displayString() const {
  return "Message Store\n    Capacity: " + std::to_string(state_->capacity.load(std::memory_order_relaxed)) +
         "\n    Size: " + std::to_string(state_->internalSize.get()) + "\n";
}

}  // namespace Communications
