// The message store on the manual clock: when records fall due, the order and size of passes, the
// verdicts, capacity, and acknowledgements.

#include "Source/Communications/MessageStore/MessageStore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "CoreUtils/QVMLogging.h"
#include "Platform/Clock/Clock.h"
#include "Source/Communications/Protocol/CloudProtoMessages.h"
#include "Tests/CoreUtils/LoggingTestSupport.h"

namespace {

using Communications::CloudProtoEvent;
using Communications::CloudProtoEventAck;
using Communications::CloudProtoMessage;
using Communications::MessageStore;
using Communications::RecordAction;

// One handed-out record as the execution block saw it.
struct Handed {
  bool isEvent;
  std::uint64_t txID;
  std::uint64_t retryCount;
  std::uint64_t errorCount;
};

// Each test runs with both forms of a pass: verdicts one record at a time (process) and for the batch
// at once (processBatch).
class MessageStoreTest : public SharedLoggingFixture, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    SharedLoggingFixture::SetUp();
    QVMLogging::addLogger(log_);
  }

  // Adds an event and returns its transaction id.
  std::uint64_t Add(bool highPriority = false, std::uint32_t type = 0x10800001) {
    EXPECT_TRUE(store_.addEvent(type, {1, 2, 3}, highPriority));
    return static_cast<std::uint64_t>(MessageStore::lastTransactionID().get());
  }

  // One pass; `verdict` decides by position in the pass (0-based).
  std::vector<Handed> Pass(std::uint64_t batch, const std::function<RecordAction(std::size_t)>& verdict) {
    std::vector<Handed> handed;
    auto hand = [&](const std::shared_ptr<const CloudProtoMessage>& message, std::uint64_t retry,
                    std::uint64_t errors) {
      if (const auto* event = message->As<CloudProtoEvent>()) {
        handed.push_back({true, event->txID, retry, errors});
      } else {
        handed.push_back({false, message->As<CloudProtoEventAck>()->txID, retry, errors});
      }
      return verdict(handed.size() - 1);
    };
    const std::uint64_t count =
        GetParam()
            ? store_.processBatch(batch,
                                  [&](std::span<const Communications::MessageRecord* const> records,
                                      std::vector<RecordAction>& verdicts) {
                                    EXPECT_LE(records.size(), batch);
                                    for (const Communications::MessageRecord* record : records) {
                                      verdicts.push_back(hand(record->message, record->retryCount, record->errorCount));
                                      if (verdicts.back() == RecordAction::keepOnError) break;
                                    }
                                  })
            : store_.process(batch, hand);
    EXPECT_EQ(count, handed.size());
    return handed;
  }
  std::vector<Handed> Pass(std::uint64_t batch = 25, RecordAction action = RecordAction::keep) {
    return Pass(batch, [action](std::size_t) { return action; });
  }
  static std::vector<std::uint64_t> Ids(const std::vector<Handed>& handed) {
    std::vector<std::uint64_t> ids;
    for (const Handed& h : handed) ids.push_back(h.txID);
    return ids;
  }

  bool Acknowledge(std::uint64_t txID) {
    std::promise<bool> done;
    store_.processAcknowledgement(txID, [&](bool removed) { done.set_value(removed); });
    auto result = done.get_future();
    EXPECT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return result.get();
  }

  Platform::ManualClock clock_;
  Platform::ScopedCurrentClock useClock_{clock_};
  std::shared_ptr<RecordingLogger> log_ = std::make_shared<RecordingLogger>();
  MessageStore store_;
};

TEST_P(MessageStoreTest, TransactionIdsStartAtOneAndRise) {
  MessageStore::lastTransactionID().set(0);
  EXPECT_EQ(Add(), 1u);
  EXPECT_EQ(Add(), 2u);
  const auto handed = Pass();
  EXPECT_EQ(Ids(handed), (std::vector<std::uint64_t>{1, 2}));
}

TEST_P(MessageStoreTest, ANewRecordIsDueAtOnceWithItsData) {
  const std::uint64_t id = Add(false, 0x10800042);
  std::shared_ptr<const CloudProtoMessage> seen;
  EXPECT_EQ(store_.process(25,
                           [&](const std::shared_ptr<const CloudProtoMessage>& message, std::uint64_t retry,
                               std::uint64_t errors) {
                             EXPECT_EQ(retry, 0u);
                             EXPECT_EQ(errors, 0u);
                             seen = message;
                             return RecordAction::keep;
                           }),
            1u);
  ASSERT_NE(seen, nullptr);
  const auto* event = seen->As<CloudProtoEvent>();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->txID, id);
  EXPECT_EQ(event->eventType, 0x10800042u);
  EXPECT_EQ(event->eventData, (Communications::Bytes{1, 2, 3}));
}

// The delay after n sends is min(256, (n + 1) x 32) seconds, and a record is due only once strictly
// more than that has passed.
TEST_P(MessageStoreTest, ResendDelaysGrowToTheCeiling) {
  Add();
  ASSERT_EQ(Pass().size(), 1u);  // first send
  const std::uint64_t expected[] = {64, 96, 128, 160, 192, 224, 256, 256, 256};
  for (std::size_t sends = 1; sends <= std::size(expected); ++sends) {
    SCOPED_TRACE(sends);
    clock_.Advance(Platform::TicksFromSeconds(expected[sends - 1]));
    EXPECT_TRUE(Pass().empty());
    clock_.Advance(1);
    const auto handed = Pass();
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].retryCount, sends);
  }
}

TEST_P(MessageStoreTest, HighPriorityRecordsGoToTheFront) {
  const std::uint64_t a = Add();
  const std::uint64_t b = Add();
  const std::uint64_t h1 = Add(true);
  const std::uint64_t h2 = Add(true);
  ASSERT_TRUE(store_.addAck(7));
  const auto handed = Pass();
  EXPECT_EQ(Ids(handed), (std::vector<std::uint64_t>{h2, h1, a, b, 7}));
  EXPECT_FALSE(handed.back().isEvent);
}

TEST_P(MessageStoreTest, APassHandsOutAtMostItsBatchFromTheFront) {
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(Add());
  EXPECT_EQ(Ids(Pass(25)), std::vector<std::uint64_t>(ids.begin(), ids.begin() + 25));
  EXPECT_EQ(Ids(Pass(25)), std::vector<std::uint64_t>(ids.begin() + 25, ids.begin() + 50));
  EXPECT_EQ(Pass(0).size(), 0u);
}

// keepOnError ends the pass at that record, raises its error count and leaves it due in its place.
TEST_P(MessageStoreTest, KeepOnErrorEndsThePass) {
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(Add());
  const auto first = Pass(25, [](std::size_t i) { return i == 2 ? RecordAction::keepOnError : RecordAction::keep; });
  EXPECT_EQ(Ids(first), (std::vector<std::uint64_t>{ids[0], ids[1], ids[2]}));
  const auto second = Pass(4);
  EXPECT_EQ(Ids(second), (std::vector<std::uint64_t>{ids[2], ids[3], ids[4], ids[5]}));
  EXPECT_EQ(second[0].errorCount, 1u);
  EXPECT_EQ(second[0].retryCount, 0u);
}

TEST_P(MessageStoreTest, ARemovedRecordCountsUntilTheNextPass) {
  Add();
  Add();
  ASSERT_EQ(Pass(25, RecordAction::remove).size(), 2u);
  EXPECT_EQ(store_.size(), 2);
  clock_.Advance(Platform::TicksFromSeconds(1000));
  EXPECT_TRUE(Pass().empty());
  EXPECT_EQ(store_.size(), 0);
}

TEST_P(MessageStoreTest, AnAcknowledgementRemovesItsEventOnce) {
  const std::uint64_t id = Add();
  Add();
  ASSERT_EQ(Pass().size(), 2u);
  EXPECT_TRUE(Acknowledge(id));
  EXPECT_EQ(store_.size(), 1);
  EXPECT_FALSE(Acknowledge(id));
  EXPECT_FALSE(Acknowledge(999999999));
  EXPECT_EQ(store_.size(), 1);
}

// The acknowledgements of one read go to the store as one operation: each id removes its event as a
// single acknowledgement would (one event record of that id, never an acknowledgement record, none twice),
// in order, and one completion counts what was removed and what was not.
TEST_P(MessageStoreTest, AcknowledgementsTogetherRemoveTheirEventsAndAreCountedOnce) {
  const std::uint64_t a = Add();
  const std::uint64_t b = Add();
  const std::uint64_t c = Add();
  ASSERT_TRUE(store_.addAck(b));  // the cloud's event b: our acknowledgement of it stays
  ASSERT_EQ(Pass(25, RecordAction::keep).size(), 4u);
  EXPECT_TRUE(Acknowledge(c));
  std::promise<std::pair<std::uint64_t, std::uint64_t>> done;
  int completions = 0;
  store_.processAcknowledgements({b, 999999999, a, b, c}, [&](std::uint64_t removed, std::uint64_t ignored) {
    ++completions;
    done.set_value({removed, ignored});
  });
  auto counted = done.get_future();
  ASSERT_EQ(counted.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(counted.get(), (std::pair<std::uint64_t, std::uint64_t>{2, 3}));
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(store_.size(), 1);  // our acknowledgement of the cloud's event b
  clock_.Advance(Platform::TicksFromSeconds(65));
  const auto handed = Pass(25, RecordAction::remove);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_FALSE(handed[0].isEvent);
  EXPECT_EQ(handed[0].txID, b);
}

// An acknowledged event's message is freed off the records queue, but freed: by the next addition, or
// by the next pass that hands nothing out; never kept for good.
TEST_P(MessageStoreTest, AnAcknowledgedEventsMessageIsFreedByTheNextAdditionOrIdlePass) {
  struct Case {
    const char* name;
    bool byAddition;
  };
  for (const Case& c : {Case{"addition", true}, Case{"idle pass", false}}) {
    const std::uint64_t id = Add();
    std::weak_ptr<const CloudProtoMessage> message;
    store_.process(25, [&](const std::shared_ptr<const CloudProtoMessage>& m, std::uint64_t, std::uint64_t) {
      message = m;
      return RecordAction::keep;
    });
    ASSERT_FALSE(message.expired()) << c.name;
    ASSERT_TRUE(Acknowledge(id)) << c.name;
    if (c.byAddition) {
      Add();
      EXPECT_TRUE(message.expired()) << c.name;
      ASSERT_EQ(Pass(25, RecordAction::remove).size(), 1u);  // the extra event leaves with the next pass
      ASSERT_TRUE(Pass().empty());
    } else {
      EXPECT_TRUE(Pass().empty());
      EXPECT_TRUE(message.expired()) << c.name;
    }
    EXPECT_EQ(store_.size(), 0) << c.name;
  }
}

TEST_P(MessageStoreTest, AnAcknowledgementAlsoRemovesAnEventMarkedForRemoval) {
  const std::uint64_t id = Add();
  ASSERT_EQ(Pass(25, RecordAction::remove).size(), 1u);
  EXPECT_TRUE(Acknowledge(id));
  EXPECT_EQ(store_.size(), 0);
  EXPECT_TRUE(Pass().empty());
  EXPECT_EQ(store_.size(), 0);
}

// Our pending acknowledgement of the cloud's event n must survive the cloud acknowledging our event n.
TEST_P(MessageStoreTest, AnAcknowledgementNeverRemovesAnAcknowledgementRecord) {
  const std::uint64_t id = Add();
  ASSERT_TRUE(store_.addAck(id));
  ASSERT_TRUE(store_.addAck(id + 1));
  EXPECT_TRUE(Acknowledge(id));
  EXPECT_FALSE(Acknowledge(id + 1));
  const auto handed = Pass(25, RecordAction::remove);
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_FALSE(handed[0].isEvent);
  EXPECT_EQ(handed[0].txID, id);
  EXPECT_FALSE(handed[1].isEvent);
}

TEST_P(MessageStoreTest, AFullStoreRefusesAndSaysSoOncePerBurst) {
  store_.setMaxCapacity(20000);
  std::uint64_t first = 0;
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(store_.addEvent(1, {}, false));
    if (i == 0) first = static_cast<std::uint64_t>(MessageStore::lastTransactionID().get());
  }
  Pass(0);  // waits until every addition is counted
  EXPECT_EQ(store_.size(), 20000);
  const std::int64_t lastId = MessageStore::lastTransactionID().get();
  EXPECT_EQ(store_.addEvent(1, {}, false), std::unexpected(MessageStore::Error::overflow));
  EXPECT_EQ(store_.addAck(5), std::unexpected(MessageStore::Error::overflow));
  EXPECT_EQ(store_.addEvent(1, {}, true), std::unexpected(MessageStore::Error::overflow));
  EXPECT_EQ(MessageStore::lastTransactionID().get(), lastId);  // a refused event takes no id
  EXPECT_EQ(store_.refusedCount(), 3u);
  EXPECT_EQ(store_.size(), 20000);

  ASSERT_TRUE(Acknowledge(first));
  ASSERT_TRUE(store_.addEvent(1, {}, false));
  Pass(0);  // an addition is seen by the check once it is counted
  EXPECT_EQ(store_.addEvent(1, {}, false), std::unexpected(MessageStore::Error::overflow));
  QVMLogging::flush();
  EXPECT_EQ(log_->Texts(), (std::vector<std::string>{
                               "Message store is full (20000 records): refusing new records",
                               "Message store accepts records again after refusing 3 while full",
                               "Message store is full (20000 records): refusing new records",
                           }));
  EXPECT_EQ(store_.refusedCount(), 4u);
}

// The store is bounded in bytes as well: with no cloud to acknowledge them, the kernel's largest
// entries (64 KiB) fill the default bound long before the 20000 records, and everything after is
// refused and counted (and the loss logged once) instead of held.
TEST_P(MessageStoreTest, AStoreFullOfBytesRefusesAndCountsUntilBytesAreFreed) {
  // Each record 64 KiB in all, so that the records fill the bound to its last byte.
  const Communications::Bytes largest(65536 - MessageStore::kRecordBytes, 0x5A);
  std::uint64_t first = 0;
  int admitted = 0;
  for (int i = 0; i < 1000; ++i) {
    if (store_.addEvent(1, largest, false)) {
      ++admitted;
      if (first == 0) first = static_cast<std::uint64_t>(MessageStore::lastTransactionID().get());
    }
    EXPECT_LE(store_.heldBytes(), MessageStore::kDefaultMaxBytes);
  }
  const int fit = static_cast<int>(MessageStore::kDefaultMaxBytes /
                                   static_cast<std::int64_t>(largest.size() + MessageStore::kRecordBytes));
  EXPECT_EQ(admitted, fit);
  EXPECT_EQ(store_.refusedCount(), static_cast<std::uint64_t>(1000 - fit));
  EXPECT_EQ(store_.heldBytes(), MessageStore::kDefaultMaxBytes);
  EXPECT_FALSE(store_.addAck(7).has_value()) << "an acknowledgement needs room as well";
  Pass(0);  // applies every addition
  EXPECT_EQ(store_.size(), fit);
  EXPECT_EQ(store_.heldBytes(), fit * static_cast<std::int64_t>(largest.size() + MessageStore::kRecordBytes));

  // An acknowledgement frees its event's bytes: one more fits, and the one after is refused again.
  ASSERT_TRUE(Acknowledge(first));
  EXPECT_TRUE(store_.addEvent(1, largest, false));
  EXPECT_FALSE(store_.addEvent(1, largest, false));
  QVMLogging::flush();
  const std::string full =
      "Message store is full (" + std::to_string(MessageStore::kDefaultMaxBytes) + " bytes): refusing new records";
  EXPECT_EQ(log_->Texts(),
            (std::vector<std::string>{
                full,
                "Message store accepts records again after refusing " + std::to_string(1000 - fit + 1) + " while full",
                full,
            }));
}

// While a pass holds the queue (its send waiting for a peer that does not read), additions wait for
// the queue; they count against the capacity already, so a peer that keeps sending cannot make the
// store hold more than its capacity meanwhile.
TEST_P(MessageStoreTest, AdditionsWaitingForTheQueueCountAgainstTheCapacity) {
  store_.setMaxCapacity(10);
  Add();
  int admitted = 0;
  Pass(25, [&](std::size_t) {
    for (std::uint64_t txID = 1; txID <= 100; ++txID) admitted += store_.addAck(txID) ? 1 : 0;
    admitted += store_.addEvent(1, {}, false) ? 1 : 0;
    return RecordAction::keep;
  });
  EXPECT_EQ(admitted, 9);
  EXPECT_EQ(store_.refusedCount(), 92u);
  Pass(0);  // waits until every addition is counted
  EXPECT_EQ(store_.size(), 10);
  EXPECT_EQ(store_.addAck(101), std::unexpected(MessageStore::Error::overflow));
}

// Acknowledgements from the cloud wait for the queue too while a pass holds it. No more of them wait
// than the store can hold records (a cloud acknowledges each stored event once): the ones beyond are
// answered at once as matching nothing (the event is sent again later), so a cloud that floods
// acknowledgements and does not read cannot make the store hold them all.
TEST_P(MessageStoreTest, AcknowledgementsWaitingForTheQueueAreBoundedByTheCapacity) {
  store_.setMaxCapacity(10);
  const std::uint64_t id = Add();
  int answeredDuringThePass = 0;
  int removed = 0;
  int answered = 0;
  auto count = [&](bool wasRemoved) {
    ++answered;
    removed += wasRemoved ? 1 : 0;
  };
  Pass(25, [&](std::size_t) {
    store_.processAcknowledgement(id, count);
    for (std::uint64_t unknown = 1000; unknown < 1030; ++unknown) store_.processAcknowledgement(unknown, count);
    answeredDuringThePass = answered;
    return RecordAction::keep;
  });
  EXPECT_EQ(answeredDuringThePass, 21);
  Pass(0);  // applies what waited
  EXPECT_EQ(answered, 31);
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(store_.size(), 0);
  EXPECT_TRUE(Pass().empty());
}

TEST_P(MessageStoreTest, DisplayString) {
  EXPECT_EQ(store_.displayString(), "Message Store\n    Capacity: 0\n    Size: 0\n");
  Add();
  Add();
  Pass(0);
  const std::string text = store_.displayString();
  EXPECT_EQ(text.rfind("Message Store\n    Capacity: ", 0), 0u) << text;
  EXPECT_NE(text.find("\n    Size: 2\n"), std::string::npos) << text;
}

// Producers add while the sending side passes and acknowledges: every event is handed out, and after
// every acknowledgement the store is empty.
// A batch given verdicts for only its first records hands out only those: the others stay due, in
// their place, untouched.
class MessageStoreBatchTest : public MessageStoreTest {};

TEST_P(MessageStoreBatchTest, RecordsOfABatchWithoutAVerdictStayDueInTheirPlace) {
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(Add());
  std::size_t offered = 0;
  const std::uint64_t count = store_.processBatch(
      25, [&](std::span<const Communications::MessageRecord* const> records, std::vector<RecordAction>& verdicts) {
        offered = records.size();
        verdicts = {RecordAction::keep, RecordAction::remove};
      });
  EXPECT_EQ(offered, 6u);
  EXPECT_EQ(count, 2u);
  const auto next = Pass();
  EXPECT_EQ(Ids(next), (std::vector<std::uint64_t>(ids.begin() + 2, ids.end())));
  for (const Handed& h : next) EXPECT_EQ(h.retryCount + h.errorCount, 0u);
  // An empty store offers no batch at all.
  clock_.Advance(Platform::TicksFromSeconds(1000));
  EXPECT_EQ(Pass(25, RecordAction::remove).size(), 5u);
  bool called = false;
  store_.processBatch(25, [&](auto, auto&) { called = true; });
  EXPECT_FALSE(called);
}

INSTANTIATE_TEST_SUITE_P(PerRecordAndBatched, MessageStoreTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Batched" : "PerRecord"; });
INSTANTIATE_TEST_SUITE_P(Batched, MessageStoreBatchTest, testing::Values(true));

TEST(MessageStoreConcurrency, ProducersPassesAndAcknowledgements) {
  MessageStore store;
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 2000;
  std::atomic<int> producing{kProducers};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(store.addEvent(static_cast<std::uint32_t>(p), {}, i % 7 == 0));
      --producing;
    });
  }
  std::set<std::uint64_t> handed;
  std::atomic<int> acknowledged{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((producing > 0 || handed.size() < kProducers * kPerProducer) && std::chrono::steady_clock::now() < deadline) {
    store.process(25, [&](const std::shared_ptr<const CloudProtoMessage>& message, std::uint64_t, std::uint64_t) {
      const std::uint64_t id = message->As<CloudProtoEvent>()->txID;
      EXPECT_TRUE(handed.insert(id).second);
      store.processAcknowledgement(id, [&](bool removed) {
        EXPECT_TRUE(removed);
        ++acknowledged;
      });
      return RecordAction::keep;
    });
  }
  for (auto& producer : producers) producer.join();
  EXPECT_EQ(handed.size(), static_cast<std::size_t>(kProducers * kPerProducer));
  store.process(0, [](const auto&, auto, auto) { return RecordAction::keep; });  // after every acknowledgement
  EXPECT_EQ(acknowledged.load(), kProducers * kPerProducer);
  EXPECT_EQ(store.size(), 0);
}

// Additions and acknowledgements are applied in the order they were made, whoever applies them (the
// store's queue, or a pass that empties what waits first): an acknowledgement made right after its
// event's addition always finds the event, also while passes run beside them.
TEST(MessageStoreConcurrency, AnAcknowledgementMadeRightAfterItsAdditionFindsTheEvent) {
  MessageStore store;
  constexpr int kEvents = 3000;
  std::atomic<bool> producing{true};
  std::atomic<int> found{0};
  std::atomic<int> missed{0};
  std::thread producer([&] {
    for (int i = 0; i < kEvents; ++i) {
      ASSERT_TRUE(store.addEvent(7, {1, 2, 3}, i % 5 == 0));
      const auto id = static_cast<std::uint64_t>(MessageStore::lastTransactionID().get());
      store.processAcknowledgement(id, [&](bool removed) { ++(removed ? found : missed); });
    }
    producing = false;
  });
  int passes = 0;
  while (producing) {
    store.process(25, [](const auto&, auto, auto) { return RecordAction::keep; });
    ++passes;
  }
  producer.join();
  store.process(0, [](const auto&, auto, auto) { return RecordAction::keep; });  // after everything made
  EXPECT_GT(passes, 0);
  EXPECT_EQ(found.load(), kEvents);
  EXPECT_EQ(missed.load(), 0);
  EXPECT_EQ(store.size(), 0);
}

// The store's queue applies what waits for it a few operations at a time, giving way to a waiting pass:
// a burst much longer than one such step is still applied whole, in order, with no pass to finish it.
TEST(MessageStoreConcurrency, ABurstIsAppliedWholeWithoutAnyPass) {
  MessageStore store;
  constexpr int kEvents = 1000;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(store.addEvent(7, {1, 2, 3}, i % 3 == 0));
    ids.push_back(static_cast<std::uint64_t>(MessageStore::lastTransactionID().get()));
  }
  std::mutex lock;
  std::condition_variable changed;
  int found = 0;
  int missed = 0;
  for (const std::uint64_t id : ids) {
    store.processAcknowledgement(id, [&](bool removed) {
      std::lock_guard guard(lock);
      ++(removed ? found : missed);
      changed.notify_all();
    });
  }
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(20), [&] { return found + missed == kEvents; }))
        << found << " found, " << missed << " missed";
  }
  EXPECT_EQ(found, kEvents);
  EXPECT_EQ(store.size(), 0);
}

// Destroying the store runs what waits in its inbox: every acknowledgement's completion runs once, also
// for a burst longer than the queue's block applies before it looks again (that block cannot submit
// itself once more to a queue being destroyed).
TEST(MessageStoreConcurrency, DestroyingTheStoreCompletesEveryAcknowledgementWaiting) {
  constexpr int kAcknowledgements = 20000;
  std::atomic<int> completed{0};
  {
    MessageStore store;
    ASSERT_TRUE(store.addEvent(7, {1, 2, 3}, false));
    // The burst is made while a pass holds the queue, so that it waits whole when the queue is given back.
    store.process(1, [&](const auto&, auto, auto) {
      for (int i = 0; i < kAcknowledgements; ++i) {
        store.processAcknowledgement(0, [&](bool removed) {
          EXPECT_FALSE(removed);
          ++completed;
        });
      }
      return RecordAction::keep;
    });
  }
  EXPECT_EQ(completed.load(), kAcknowledgements);
}

}  // namespace
