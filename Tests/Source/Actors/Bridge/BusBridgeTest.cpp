// The bus bridge end to end: the core started with "Zero", the bridge bound to its class row, the kernel
// simulator on the other side of both queues.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "Platform/KernelClient/DataQueue.h"
#include "Source/Events/Schema/EventSchemaTables.h"

#include "Source/Actors/Bridge/StatisticsText.h"
#include "Source/Core/EventBus/EventBus.h"
#include "Tests/Source/Actors/Bridge/BridgeCoreFixture.h"
#include "Tests/Source/Core/TestDeadline.h"

namespace BridgeTest {
namespace {

using QueueType = KernelExtension::DataQueueType;
using Platform::KernelSim::BusBridgePeer;

constexpr std::uint32_t kToKernel = BusBridgePeer::kToKernel;
using MorvekAgentSelector = Platform::KernelSim::MorvekAgent;

// A synthetic event of exactly `size` bytes, of any type whose data fields can take up the slack.
std::optional<Bytes> EventOfSize(std::size_t size) {
  for (const auto& info : Events::Schema::EventInfoManifest()) {
    const auto base = SyntheticEvents::Make(info.eventType, 0, {.dataBytes = 0});
    const auto one = SyntheticEvents::Make(info.eventType, 0, {.dataBytes = 1});
    if (!base || !one) continue;
    const std::size_t perByte = one->size() - base->size();  // the number of data fields
    if (perByte == 0 || size < base->size() || (size - base->size()) % perByte != 0) continue;
    return SyntheticEvents::Make(info.eventType, 0, {.dataBytes = (size - base->size()) / perByte});
  }
  return std::nullopt;
}

TEST_F(BridgeCore, TheClassRowMakesTheBridgeTheConfigurationsSourceAndReceiver) {
  StartCore();
  EXPECT_TRUE(bridge_->bridging());
  // One object for the source and the receiver entries: the singleton adapter.
  const Com::ClassTableRow* row = nullptr;
  for (const Com::ClassTableRow& r : Morvekd::DaemonClassTable()) row = r.classId == ClassIds::kBusBridge ? &r : row;
  ASSERT_NE(row, nullptr);
  IComponent* component = nullptr;
  ASSERT_EQ(row->factory(bridge_->configurationContext(), &component), STATUS_SUCCESS);
  void* source = nullptr;
  void* receiver = nullptr;
  EXPECT_EQ(component->QueryInterface(InterfaceIds::kEventSource, &source), STATUS_SUCCESS);
  EXPECT_EQ(component->QueryInterface(InterfaceIds::kEventReceiver, &receiver), STATUS_SUCCESS);
  static_cast<IComponent*>(source)->Release();
  static_cast<IComponent*>(receiver)->Release();
  component->Release();
  EXPECT_EQ(busBridge(), bridge_) << "a second request made no second bridge";
  // A second start while running maps nothing again: the loops keep their queues. Its stop gives that
  // start back; the bus's start still holds the bridge running.
  const std::uint64_t mapped = agent_->MapRequests(1);
  EXPECT_TRUE(bridge_->start());
  EXPECT_EQ(agent_->MapRequests(1), mapped);
  EXPECT_TRUE(agent_->HasQueuePort(1));
  EXPECT_TRUE(agent_->HasQueuePort(2));
  EXPECT_TRUE(bridge_->stop());
  EXPECT_TRUE(bridge_->bridging());
}

TEST_F(BridgeCore, AnInjectedEventReachesItsReceiverWithItsTypeAndFields) {
  StartCore();
  const Bytes sent = Event(kFileInfoRequest, 7);
  ASSERT_EQ(peer_->Inject(sent), kIOReturnSuccess);
  const auto seen = record_.WaitFor(kFileInfoRequest, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], sent) << "same type, same fields, same values";
  EXPECT_EQ(bridge_->statistics().received, 1u);
  EXPECT_TRUE(NothingDropped(bridge_->drops()));
}

TEST_F(BridgeCore, ARoutedEventArrivesWholeInTheKernelsQueueWithOneDoorbell) {
  StartCore();
  peer_->Collect();
  const std::uint64_t doorbells = agent_->DoorbellCount(kToKernel);
  const std::uint64_t sent = bridge_->statistics().sent;

  const Bytes event = Event(kFileInfo, 3);
  bus_->throwEvent(Typed(event));
  const auto arrived = peer_->CollectAtLeast(1, kWaitMs);
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0], event);
  ASSERT_TRUE(agent_->WaitForDoorbells(kToKernel, doorbells + 1, kWaitMs));
  // Stopping the core waits for the delivery to end, so the count is final.
  StopTheBus();
  EXPECT_EQ(agent_->DoorbellCount(kToKernel), doorbells + 1);
  EXPECT_EQ(bridge_->statistics().sent, sent + 1);
  std::size_t doorbellCalls = 0;
  for (const auto& call : agent_->Calls()) {
    if (call.selector == MorvekAgentSelector::kDataQueueDataAvailable) {
      EXPECT_EQ(call.input, (Bytes{1, 0, 0, 0})) << "the doorbell names queue 1";
      ++doorbellCalls;
    }
  }
  EXPECT_EQ(doorbellCalls, doorbells + 1);
}

TEST_F(BridgeCore, AKernelEventRoutedBackToTheBridgeMakesTheRoundTrip) {
  StartCore();
  peer_->Collect();
  const Bytes event = Event(kFileInfo, 11);
  ASSERT_EQ(peer_->Inject(event), kIOReturnSuccess);
  const auto arrived = peer_->CollectAtLeast(1, kWaitMs);
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0], event);
}

TEST_F(BridgeCore, EventsRoutedWhileStoppedAreWrittenInOrderAfterStart) {
  StartCore();
  peer_->Collect();
  ASSERT_TRUE(bridge_->stop());
  std::vector<Bytes> events;
  for (std::uint64_t i = 10; i < 15; ++i) {
    events.push_back(Event(kFileInfo, i));
    bridge_->processEvent(Typed(events.back()), bus_, 0);
  }
  EXPECT_EQ(bridge_->eventQueueSize(), 5u);
  EXPECT_EQ(peer_->Collect().size(), 0u);
  ASSERT_TRUE(bridge_->start());
  EXPECT_EQ(peer_->CollectAtLeast(5, kWaitMs), events);
  EXPECT_EQ(bridge_->eventQueueSize(), 0u);
}

TEST_F(BridgeCore, EventsRoutedBeforeTheKernelIsThereAreWrittenOnceItIs) {
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock useClock(clock);
  StartCore(/*publish=*/false);
  EXPECT_FALSE(bridge_->bridging());
  std::vector<Bytes> events;
  for (std::uint64_t i = 20; i < 23; ++i) {
    events.push_back(Event(kFileInfo, i));
    bridge_->processEvent(Typed(events.back()), bus_, 0);
  }
  ASSERT_TRUE(Publish());
  clock.Advance(BusBridge::kRetryTicks);  // the next start pass maps both queues
  EXPECT_EQ(peer_->CollectAtLeast(3, kWaitMs), events);
}

TEST_F(BridgeCore, AFullKernelQueueParksEventsAndTheyFollowInOrderOnceDrained) {
  const Bytes probe = Event(kFileInfo, 100);
  // Room for two entries of this size.
  ASSERT_TRUE(agent_->SetQueueSize(kToKernel, 2 * Platform::KernelClient::DataQueueEntrySpan(probe.size())));
  StartCore();
  peer_->Collect();
  std::vector<Bytes> events;
  for (std::uint64_t i = 100; i < 110; ++i) {
    events.push_back(Event(kFileInfo, i));
    ASSERT_EQ(events.back().size(), probe.size());
    bridge_->processEvent(Typed(events.back()), bus_, 0);
  }
  EXPECT_EQ(bridge_->eventQueueSize(), 8u) << "two written, the rest wait";
  auto arrived = peer_->CollectAtLeast(2, kWaitMs);
  // Room is made now, while older events still wait: a new one must not overtake them.
  events.push_back(Event(kFileInfo, 110));
  bridge_->processEvent(Typed(events.back()), bus_, 0);
  for (auto& entry : peer_->CollectAtLeast(events.size() - arrived.size(), kWaitMs)) arrived.push_back(entry);
  while (arrived.size() < events.size()) {
    auto more = peer_->CollectAtLeast(events.size() - arrived.size(), kWaitMs);
    if (more.empty()) break;
    arrived.insert(arrived.end(), more.begin(), more.end());
  }
  EXPECT_EQ(arrived, events);
  EXPECT_EQ(bridge_->eventQueueSize(), 0u);
  // Every entry is announced; one ring may cover several written before it.
  EXPECT_TRUE(TestSupport::Eventually([&] { return bridge_->statistics().sent == events.size(); }));
  StopTheBus();
  EXPECT_GE(agent_->DoorbellCount(kToKernel), 1u);
  EXPECT_LE(agent_->DoorbellCount(kToKernel), events.size());
}

TEST_F(BridgeCore, AFailedDoorbellLeavesItsEntriesToTheNextRingFiveSecondsOn) {
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock useClock(clock);
  StartCore();
  peer_->Collect();
  const std::uint64_t sent = bridge_->statistics().sent;
  auto doorbellCalls = [&] {
    std::size_t count = 0;
    for (const auto& call : agent_->Calls()) {
      count += call.selector == MorvekAgentSelector::kDataQueueDataAvailable && call.input == Bytes{1, 0, 0, 0};
    }
    return count;
  };
  agent_->ForceReturn(MorvekAgentSelector::kDataQueueDataAvailable, kIOReturnNotResponding);
  agent_->ClearCalls();
  std::vector<Bytes> events;
  for (std::uint64_t i = 60; i < 63; ++i) {
    events.push_back(Event(kFileInfo, i));
    bridge_->processEvent(Typed(events.back()), bus_, 0);
  }
  // The entries stand in queue 1; the first ring failed, and the writes after it leave their
  // announcement to the ring that follows 5 seconds on instead of calling a failing kernel each time.
  EXPECT_EQ(doorbellCalls(), 1u);
  EXPECT_EQ(bridge_->statistics().sent, sent) << "nothing announced yet";
  agent_->ClearForcedReturn(MorvekAgentSelector::kDataQueueDataAvailable);
  const std::uint64_t doorbells = agent_->DoorbellCount(kToKernel);
  clock.Advance(BusBridge::kRetryTicks);
  ASSERT_TRUE(agent_->WaitForDoorbells(kToKernel, doorbells + 1, kWaitMs));
  EXPECT_TRUE(TestSupport::Eventually([&] { return bridge_->statistics().sent == sent + events.size(); }));
  EXPECT_EQ(doorbellCalls(), 2u) << "one ring covers all three";
  EXPECT_EQ(peer_->Collect(), events);
}

TEST_F(BridgeCore, TheMemoryQueueIsBoundedAndDropsItsOldestWithOneLogLinePerBurst) {
  StartCore();
  peer_->Collect();
  ASSERT_TRUE(bridge_->stop());
  bridge_->setEventQueueLimits(3, 1u << 20);
  std::vector<Bytes> events;
  for (std::uint64_t i = 30; i < 36; ++i) {
    events.push_back(Event(kFileInfo, i));
    bridge_->processEvent(Typed(events.back()), bus_, 0);
  }
  EXPECT_EQ(bridge_->eventQueueSize(), 3u);
  EXPECT_EQ(bridge_->drops().queueOverflow, 3u);
  std::size_t lines = 0;
  for (const auto& entry : log_.Entries()) lines += entry.text.starts_with("Event queue is full") ? 1 : 0;
  EXPECT_EQ(lines, 1u) << "one line for the burst";
  ASSERT_TRUE(bridge_->start());
  EXPECT_EQ(peer_->CollectAtLeast(3, kWaitMs), std::vector<Bytes>(events.begin() + 3, events.end()));
}

TEST_F(BridgeCore, AnEventThatCannotBePackagedIsCountedNotWrittenEmpty) {
  StartCore();
  peer_->Collect();
  const std::uint64_t doorbells = agent_->DoorbellCount(kToKernel);
  bridge_->processEvent(nullptr, bus_, 0);
  EXPECT_EQ(bridge_->drops().notPackaged, 1u);
  EXPECT_EQ(bridge_->eventQueueSize(), 0u);
  EXPECT_EQ(peer_->Collect().size(), 0u);
  EXPECT_EQ(agent_->DoorbellCount(kToKernel), doorbells);
}

TEST_F(BridgeCore, ARoutedEventOfExactlyTheLargestSizeIsWrittenWholeOrDroppedWhereItCanNeverFit) {
  StartCore();
  peer_->Collect();
  const auto exact = EventOfSize(65536);
  ASSERT_TRUE(exact.has_value());
  const auto typed = Typed(*exact);
  ASSERT_NE(typed, nullptr);
  bridge_->processEvent(typed, bus_, 0);
  EXPECT_EQ(peer_->CollectAtLeast(1, kWaitMs), std::vector<Bytes>{*exact});
  // A kernel queue smaller than the event: it is dropped and counted, and the next one goes through.
  ASSERT_TRUE(bridge_->stop());
  ASSERT_TRUE(agent_->SetQueueSize(kToKernel, 32 * 1024));
  ASSERT_TRUE(bridge_->start());
  bridge_->processEvent(typed, bus_, 0);
  const Bytes small = Event(kFileInfo, 5);
  bridge_->processEvent(Typed(small), bus_, 0);
  EXPECT_EQ(peer_->CollectAtLeast(1, kWaitMs), std::vector<Bytes>{small});
  EXPECT_EQ(bridge_->drops().neverFits, 1u);
  EXPECT_EQ(bridge_->eventQueueSize(), 0u);
}

TEST_F(BridgeCore, MalformedAndOversizedEntriesAreDroppedAndCounted) {
  StartCore();
  const Bytes valid = Event(kFileInfoRequest, 1);
  std::vector<Bytes> bad = {{}, {1}, {1, 2}, {1, 2, 3}, Bytes(65536, 0xA5)};
  // Cut short, one byte too many, a field count one too high, and random mutations of a valid event.
  bad.push_back(Bytes(valid.begin(), valid.end() - 1));
  Bytes longer = valid;
  longer.push_back(0);
  bad.push_back(longer);
  Bytes counted = valid;
  ++counted[4];
  bad.push_back(counted);
  std::mt19937 random(1234);
  for (int i = 0; i < 40; ++i) {
    Bytes mutated = valid;
    for (int flips = 0; flips < 3; ++flips)
      mutated[random() % mutated.size()] ^= static_cast<std::uint8_t>(1 + random() % 255);
    if (mutated == valid) continue;
    bad.push_back(mutated);
  }
  std::size_t empties = 0, unpacking = 0;
  for (const Bytes& entry : bad) {
    empties += entry.empty() ? 1 : 0;
    // A mutation may still unpack (a changed value, say): that one is an event like any other.
    unpacking += QVPackagedEvent::initWithBytes(entry, bus_) != nullptr ? 1 : 0;
    ASSERT_EQ(peer_->InjectWaiting(entry, kWaitMs), kIOReturnSuccess);
  }
  ASSERT_EQ(peer_->InjectWaiting(Bytes(65537, 0x5A), kWaitMs), kIOReturnSuccess);
  const auto exact = EventOfSize(65536);
  ASSERT_TRUE(exact.has_value());
  ASSERT_EQ(exact->size(), 65536u);
  ASSERT_EQ(peer_->InjectWaiting(*exact, kWaitMs), kIOReturnSuccess);
  const Bytes last = Event(kSignInfoRequest, 1);
  ASSERT_EQ(peer_->InjectWaiting(last, kWaitMs), kIOReturnSuccess);

  // Entries are read in order, so once the last one is in, every other one has been dealt with.
  ASSERT_EQ(record_.WaitFor(kSignInfoRequest, 1).size(), 1u);
  const BusBridge::Drops drops = bridge_->drops();
  EXPECT_EQ(drops.emptyEntries, empties);
  EXPECT_EQ(drops.tooLarge, 1u);
  EXPECT_EQ(drops.malformed, bad.size() - empties - unpacking);
  EXPECT_GE(drops.malformed, 8u);
  // Received counts every entry taken from the kernel, the dropped ones too (they have rows of their own).
  EXPECT_EQ(bridge_->statistics().received, bad.size() + 3) << "the bad ones, the 65537-byte, 65536-byte and last";
  EXPECT_TRUE(LogSays("Invalid data size: 0"));
  EXPECT_TRUE(LogSays("Event was too large to dequeue from bus bridge: 65537"));
}

TEST_F(BridgeCore, AnEntryWithCorruptFramingIsSkippedNotSpunOn) {
  StartCore();
  ASSERT_TRUE(bridge_->stop());
  ASSERT_EQ(peer_->Inject(Event(kFileInfoRequest, 1)), kIOReturnSuccess);
  // The entry's size now claims more than the queue holds.
  IODataQueueMemory* queue = agent_->QueueMemory(BusBridgePeer::kToUserspace);
  queue->queue[0].size = 0xFFFFFF00u;
  ASSERT_TRUE(bridge_->start());
  // The framing is lost, so what stands behind the corrupt entry when the reader meets it goes with it.
  // The reader may meet it as it starts or when the next event wakes it, so that event may go too.
  const Bytes waking = Event(kFileInfoRequest, 2);
  ASSERT_EQ(peer_->Inject(waking), kIOReturnSuccess);
  // The reader is past the entry once the queue stands empty (read without the peek, which would skip
  // the entry itself).
  const auto empty = [queue] { return std::atomic_ref(queue->head).load() == std::atomic_ref(queue->tail).load(); };
  ASSERT_TRUE(TestSupport::Eventually(empty)) << "the reader never got past the corrupt entry";
  // An event put in after that arrives, behind the waking one if that was not lost.
  const Bytes event = Event(kFileInfoRequest, 3);
  ASSERT_EQ(peer_->Inject(event), kIOReturnSuccess);
  std::vector<Bytes> seen = record_.WaitFor(kFileInfoRequest, 1);
  ASSERT_FALSE(seen.empty());
  if (seen[0] == waking) seen = record_.WaitFor(kFileInfoRequest, 2);
  ASSERT_EQ(seen.back(), event);
  ASSERT_LE(seen.size(), 2u);
  if (seen.size() == 2) EXPECT_EQ(seen[0], waking);
  EXPECT_EQ(bridge_->statistics().received, seen.size()) << "only whole events are delivered";
}

TEST_F(BridgeCore, AWaitErrorOnTheUserspaceQueueMapsItAgain) {
  StartCore();
  // Another mapping of queue 2 takes its port over, so the bridge's port dies under its wait.
  auto other = KernelExtension::makeInstance();
  auto taken = MappedDataQueue::connect(*other, QueueType::busBridgeToUserspace);
  ASSERT_TRUE(taken.has_value());
  // (The second gateway also takes the notification port over; the first one logs that too.)
  bool logged = false;
  for (std::size_t count = 1; !logged && log_.WaitForCount(count); ++count) {
    const auto entry = log_.Entries()[count - 1];
    logged = entry.function == "processToUserspaceDataQueue()" &&
             entry.text.starts_with("Error while waiting for data from queue: ");
  }
  EXPECT_TRUE(logged);
  const Bytes event = Event(kFileInfoRequest, 5);
  ASSERT_EQ(peer_->Inject(event), kIOReturnSuccess);
  const auto seen = record_.WaitFor(kFileInfoRequest, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], event);
}

TEST_F(BridgeCore, AKernelSideThatComesBackGetsBothQueuesMappedAnew) {
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock useClock(clock);
  StartCore();
  peer_->Collect();
  // The kernel side goes: queue 2's port dies under the reader's wait, and the pair is given back.
  Unpublish();
  for (int i = 0; i < 2000 && bridge_->bridging(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(bridge_->bridging());
  const Bytes whileAway = Event(kFileInfo, 1);
  bridge_->processEvent(Typed(whileAway), bus_, 0);
  EXPECT_EQ(bridge_->eventQueueSize(), 1u);

  // A new kernel side, with queues of its own: the next pass maps both of them.
  auto second = std::make_shared<Platform::KernelSim::MorvekAgent>();
  ASSERT_TRUE(simulator_->Publish(Platform::KernelSim::MorvekAgent::kServiceName, second));
  for (int i = 0; i < 20 && !second->HasQueuePort(kToKernel); ++i) {
    clock.Advance(BusBridge::kRetryTicks);
    second->WaitForQueuePort(kToKernel, 500);
  }
  ASSERT_TRUE(second->WaitForQueuePort(BusBridgePeer::kToUserspace, kWaitMs));
  const Bytes afterwards = Event(kFileInfo, 2);
  bus_->throwEvent(Typed(afterwards));
  BusBridgePeer secondPeer(second);
  std::vector<Bytes> arrived;
  while (arrived.size() < 2) {
    auto more = secondPeer.CollectAtLeast(2 - arrived.size(), kWaitMs);
    if (more.empty()) break;
    arrived.insert(arrived.end(), more.begin(), more.end());
  }
  EXPECT_EQ(arrived, (std::vector<Bytes>{whileAway, afterwards})) << "written into the old kernel side's queue";
  const Bytes in = Event(kFileInfoRequest, 3);
  ASSERT_EQ(second->InjectEntry(BusBridgePeer::kToUserspace, in), kIOReturnSuccess);
  EXPECT_EQ(record_.WaitFor(kFileInfoRequest, 1).size(), 1u);
}

TEST_F(BridgeCore, StopEndsBothLoopsWithoutWaitingOutTheirTimeOuts) {
  StartCore();
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(bridge_->stop());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_FALSE(bridge_->bridging());
  // Stopped, a kernel event stays in the queue for the next start.
  const Bytes event = Event(kFileInfoRequest, 9);
  ASSERT_EQ(peer_->Inject(event), kIOReturnSuccess);
  ASSERT_TRUE(bridge_->start());
  EXPECT_EQ(record_.WaitFor(kFileInfoRequest, 1).size(), 1u);
}

// With no bus to throw on (its configuration retiring, none current after it: the stop has begun) the
// reader reads nothing: what the kernel sends meanwhile stays in the kernel's queue, which bounds and
// counts it, rather than being read only to be dropped. The reader holds off for a pause that a stop
// ends at once.
TEST_F(BridgeCore, KernelEventsWithNoBusToThrowOnStayInTheKernelsQueue) {
  TestDeadline deadline("the reader without a bus", std::chrono::seconds(150));
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock useClock(clock);
  StartCore();
  ASSERT_TRUE(bridge_->start());  // the test's own start keeps the bridge running without the core
  StopTheBus();
  ASSERT_TRUE(bridge_->bridging());
  std::vector<Bytes> sent;
  for (std::uint64_t i = 0; i < 3; ++i) {
    sent.push_back(Event(kFileInfoRequest, 40 + i));
    ASSERT_EQ(peer_->Inject(sent.back()), kIOReturnSuccess);
  }
  EXPECT_TRUE(clock.WaitForDeadlineFor(clock.ContinuousTicks() + BusBridge::kRetryTicks, kWaitMs))
      << "the reader did not hold off";
  ASSERT_TRUE(bridge_->stop());
  EXPECT_EQ(agent_->Drain(BusBridgePeer::kToUserspace), sent);
  EXPECT_EQ(bridge_->statistics().received, 0u);
  EXPECT_TRUE(NothingDropped(bridge_->drops()));
}

TEST_F(BridgeCore, StatisticsTextHasTheKernelsAndTheBridgesFigures) {
  StartCore();
  peer_->Collect();
  agent_->SetBusBridgeCounters(123, 4294967295u);
  ASSERT_TRUE(bridge_->stop());
  bridge_->processEvent(Typed(Event(kFileInfo, 1)), bus_, 0);
  bridge_->processEvent(Typed(Event(kFileInfo, 2)), bus_, 0);
  const auto figures = bridge_->statistics();
  const std::string expected =
      "Bus Bridge                  kernel         user     \n"
      "    Sent                    123            " +
      (std::to_string(figures.sent) + "         ").substr(0, 9) +
      "\n"
      "    Received                4294967295      " +
      (std::to_string(figures.received) + "         ").substr(0, 9) +
      "\n"
      "    Event Queue Size        -              2        \n"
      "    Bus Deliveries Skipped  -              " +
      (std::to_string(EventBus::EventBus::SkippedDeliveriesOfAllBuses()) + "         ").substr(0, 9) + "\n";
  const std::string text = bridge_->informationAndStatistics();
  // The bridge's drops follow, then the process's loss counters, one row each (their own test checks them).
  EXPECT_EQ(text.substr(0, expected.size()), expected);
  EXPECT_TRUE(text.substr(expected.size())
                  .starts_with("    Event Queue Overflow    -              0        \n"
                               "    Events Not Packaged     -              0        \n"
                               "    Never Fit Kernel Queue  -              0        \n"
                               "    Empty Entries           -              0        \n"
                               "    Malformed Entries       -              0        \n"
                               "    Oversized Entries       -              0        \n"
                               "    Unreadable Entries      -              0        \n"
                               "    Entries Without Bus     -              0        \n"))
      << text;
  EXPECT_EQ(text.find('\n'), 52u);

  agent_->ForceReturn(3, kIOReturnNotResponding);
  EXPECT_EQ(bridge_->informationAndStatistics(), "Failed to get bridge statistics\n");
}

TEST(BusBridgeStatisticsText, TheBusesSkippedDeliveriesFollowTheBridgesRowsInTheSameColumns) {
  const BridgeFigures figures{1, 2, 3, 4, 5};
  const struct {
    std::uint64_t skipped;
    const char* row;
  } cases[] = {{0, "    Bus Deliveries Skipped  -              0        \n"},
               {1234567, "    Bus Deliveries Skipped  -              1234567  \n"},
               {12345678901, "    Bus Deliveries Skipped  -              12345678901\n"}};
  for (const auto& c : cases) {
    const std::string text = BusBridgeStatisticsText(figures, c.skipped);
    EXPECT_EQ(text,
              "Bus Bridge                  kernel         user     \n"
              "    Sent                    1              3        \n"
              "    Received                2              4        \n"
              "    Event Queue Size        -              5        \n" +
                  std::string(c.row));
  }
  EXPECT_EQ(BusBridgeStatisticsText(std::nullopt, 7), "Failed to get bridge statistics\n");
}

TEST(BusBridgeStatisticsText, EachLossRowFollowsTheSkippedDeliveriesInTheSameColumns) {
  const std::string text =
      BusBridgeStatisticsText(BridgeFigures{1, 2, 3, 4, 5}, 6, {{"Alpha Refused", 7}, {"Beta Dropped", 890}});
  EXPECT_TRUE(
      text.ends_with("    Bus Deliveries Skipped  -              6        \n"
                     "    Alpha Refused           -              7        \n"
                     "    Beta Dropped            -              890      \n"))
      << text;
  EXPECT_EQ(BusBridgeStatisticsText(std::nullopt, 6, {{"Alpha Refused", 7}}), "Failed to get bridge statistics\n");
}

TEST(BusBridgeStatisticsText, TheBridgesDropsFollowTheSkippedDeliveriesAndPrecedeTheComponentsRows) {
  const std::string text = BusBridgeStatisticsText(
      BridgeFigures{1, 2, 3, 4, 5, {{"Event Queue Overflow", 12}, {"Malformed Entries", 4294967296}}}, 6,
      {{"Alpha Refused", 7}});
  EXPECT_TRUE(
      text.ends_with("    Bus Deliveries Skipped  -              6        \n"
                     "    Event Queue Overflow    -              12       \n"
                     "    Malformed Entries       -              4294967296\n"
                     "    Alpha Refused           -              7        \n"))
      << text;
}

}  // namespace
}  // namespace BridgeTest
