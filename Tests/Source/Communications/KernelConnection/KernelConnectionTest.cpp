// The kernel connection against the in-process kernel simulator: reading the telemetry queue (entry
// sizes, skipped entries, no processor), writing cloud events towards the kernel, mapping retries and
// re-establishment after the reader's wait fails, all on the manual clock.

#include "Source/Communications/KernelConnection/KernelConnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "CoreUtils/QVMLogging.h"
#include "Platform/Clock/Clock.h"
#include "Source/Communications/Protocol/CloudProtoMessages.h"
#include "Tests/CoreUtils/LoggingTestSupport.h"
#include "Tests/Platform/KernelClient/SimFixture.h"
#include "Tests/Support/HangBound.h"

namespace {

using Communications::Bytes;
using Communications::CloudProtoEvent;
using Communications::CloudProtoEventAck;
using Communications::KernelConnection;
using Platform::KernelSim::MorvekAgent;

constexpr std::uint32_t kToKernel = 3;
constexpr std::uint32_t kToUserspace = 4;
// Waits for what must arrive: a loaded machine is only slow, so the bound is the hang bound.
constexpr int kWaitMs = std::chrono::duration_cast<std::chrono::milliseconds>(TestSupport::kHangBound).count();

struct Entry {
  std::uint32_t type;
  Bytes payload;
  bool operator==(const Entry&) const = default;
};

// Records what the reader hands on.
class Recorder : public Communications::KernelConnectionMessageProcessor {
 public:
  void processKernelMessage(std::uint32_t eventType, Bytes payload) override {
    std::lock_guard guard(lock_);
    entries_.push_back({eventType, std::move(payload)});
    changed_.notify_all();
  }
  bool WaitForCount(std::size_t count) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(kWaitMs), [&] { return entries_.size() >= count; });
  }
  std::vector<Entry> Entries() {
    std::lock_guard guard(lock_);
    return entries_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
};

// Mappings of the simulator's queue memory in this process (the simulator's own included).
std::size_t MappedQueues() {
  std::ifstream maps("/proc/self/maps");
  std::size_t count = 0;
  for (std::string line; std::getline(maps, line);) count += line.find("qv-dataqueue") != std::string::npos ? 1 : 0;
  return count;
}

Bytes Filled(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
  return bytes;
}

CloudProtoEvent Event(std::uint32_t type, Bytes data) {
  CloudProtoEvent event;
  event.txID = 9;
  event.eventType = type;
  event.eventData = std::move(data);
  return event;
}

class KernelConnectionConcurrency : public SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    gateway_ = KernelExtension::makeInstance();
  }
  void TearDown() override {
    if (connection_) connection_->terminate();
    connection_.reset();
    gateway_.reset();
    SimulatorTest::TearDown();
  }
  void Connect(KernelConnection::QueueCalls calls = {}) {
    connection_ = KernelConnection::init(gateway_, std::move(calls));
    connection_->setProcessor(recorder_);
    connection_->establish();
  }
  // Lines above debug level (a late wake-up for an entry already read logs at debug level).
  std::vector<std::string> Logged() {
    std::vector<std::string> texts;
    for (const auto& line : log_.Lines()) {
      if ((line.flags & QVMLogFlagDebug) == 0) texts.push_back(line.text);
    }
    return texts;
  }
  bool Logged(const std::string& text) {
    for (const auto& line : Logged()) {
      if (line == text) return true;
    }
    return false;
  }
  // Waits (in real time) until a line is logged.
  bool WaitForLine(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Logged(text)) return true;
      std::this_thread::yield();
    }
    return false;
  }
  // Waits until the pending retry is parked on the manual clock, then lets it fire.
  void FireRetry() {
    clock_.WaitForWaiters(1);
    clock_.Advance(Platform::TicksFromSeconds(KernelConnection::kRetryDelaySeconds));
  }

  Platform::ManualClock clock_;
  Platform::ScopedCurrentClock useClock_{clock_};
  ScopedLogRecording log_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<KernelExtension> gateway_;
  std::shared_ptr<KernelConnection> connection_;
};

// Entries of every size class, each followed by an ordinary one that must still arrive.
TEST_F(KernelConnectionConcurrency, EntrySizes) {
  ASSERT_TRUE(Publish());
  std::vector<Bytes> entries = {
      {},                        // empty: skipped
      {0xAA, 0xBB, 0xCC},        // no whole type: skipped
      {0x01, 0x00, 0x80, 0x10},  // type only
      Filled(65536, 7),          // the largest entry
      Filled(65537, 9),          // too large: removed unread
      Filled(100, 3),
  };
  for (const auto& bytes : entries) ASSERT_EQ(agent_->InjectEntry(kToUserspace, bytes), kIOReturnSuccess);
  Connect();
  ASSERT_TRUE(recorder_->WaitForCount(3));
  const auto got = recorder_->Entries();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (Entry{0x10800001, {}}));
  EXPECT_EQ(got[1].type, 0x0A090807u);
  EXPECT_EQ(got[1].payload, Bytes(entries[3].begin() + 4, entries[3].end()));
  EXPECT_EQ(got[2].payload, Bytes(entries[5].begin() + 4, entries[5].end()));
  const auto lines = Logged();
  const std::vector<std::string> expected = {
      "Invalid data size: 0",
      "Invalid data size: 3",
      "Event was too large to dequeue from kernel communications: 65537",
  };
  EXPECT_EQ(lines, expected);
  const auto counters = connection_->counters();
  EXPECT_EQ(counters.delivered, 3u);
  EXPECT_EQ(counters.tooShort, 2u);
  EXPECT_EQ(counters.tooLarge, 1u);

  // Entries written while the reader waits wake it.
  ASSERT_EQ(agent_->InjectCloudEvent(0x10800002, Bytes{1, 2}), kIOReturnSuccess);
  ASSERT_TRUE(recorder_->WaitForCount(4));
  EXPECT_EQ(recorder_->Entries()[3], (Entry{0x10800002, {1, 2}}));
}

TEST_F(KernelConnectionConcurrency, WithoutAProcessorTheQueueIsStillDrained) {
  ASSERT_TRUE(Publish());
  connection_ = KernelConnection::init(gateway_);
  connection_->establish();
  for (std::uint8_t i = 0; i < 5; ++i) ASSERT_EQ(agent_->InjectCloudEvent(1, Bytes{i}), kIOReturnSuccess);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (connection_->counters().delivered < 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_EQ(connection_->counters().delivered, 5u);
  connection_->setProcessor(recorder_);
  ASSERT_EQ(agent_->InjectCloudEvent(2, Bytes{9}), kIOReturnSuccess);
  ASSERT_TRUE(recorder_->WaitForCount(1));
  EXPECT_EQ(recorder_->Entries(), (std::vector<Entry>{{2, {9}}}));
}

TEST_F(KernelConnectionConcurrency, SendingWritesTheEntryAndRingsTheDoorbell) {
  ASSERT_TRUE(Publish());
  Connect();
  const Bytes largest = Filled(65532, 1);
  EXPECT_TRUE(connection_->sendMessage(Event(0x10800123, largest)));
  ASSERT_TRUE(agent_->WaitForDoorbells(kToKernel, 1, kWaitMs));
  EXPECT_EQ(agent_->DrainCloudEvents(), (std::vector<MorvekAgent::CloudEntry>{{0x10800123, largest}}));

  EXPECT_FALSE(connection_->sendMessage(Event(0x10800123, Filled(65533, 1))));
  CloudProtoEventAck ack;
  ack.txID = 3;
  EXPECT_FALSE(connection_->sendMessage(ack));
  EXPECT_EQ(agent_->DrainCloudEvents().size(), 0u);
  EXPECT_EQ(agent_->DoorbellCount(kToKernel), 1u);
  EXPECT_EQ(Logged(), (std::vector<std::string>{"Message is too large to enqueue: 65537"}));
}

// The log records name the operation that wrote them: the reader's "processToUserspaceDataQueue()" and
// the writer's "sendMessage(_:)".
TEST_F(KernelConnectionConcurrency, LogRecordsNameTheReaderAndTheWriter) {
  ASSERT_TRUE(Publish());
  ASSERT_TRUE(agent_->SetQueueSize(kToKernel, 64));
  ASSERT_EQ(agent_->InjectEntry(kToUserspace, Bytes{0xAA, 0xBB, 0xCC}), kIOReturnSuccess);  // no whole type
  Connect();
  ASSERT_TRUE(WaitForLine("Invalid data size: 3"));
  EXPECT_TRUE(connection_->sendMessage(Event(1, Filled(40, 0))));
  EXPECT_FALSE(connection_->sendMessage(Event(1, Filled(40, 0))));
  std::vector<std::pair<std::string, std::string>> named;
  QVMLogging::flush();
  for (const QVMLogMessage& record : log_.logger->Records()) {
    if ((record.flags() & QVMLogFlagDebug) == 0) named.emplace_back(record.message(), record.function().value_or(""));
  }
  EXPECT_EQ(named, (std::vector<std::pair<std::string, std::string>>{
                       {"Invalid data size: 3", "processToUserspaceDataQueue()"},
                       {"Failed to enqueue message: " + std::to_string(static_cast<std::int32_t>(kIOReturnOverrun)),
                        "sendMessage(_:)"}}));
}

TEST_F(KernelConnectionConcurrency, AFullKernelQueueRefusesTheWrite) {
  ASSERT_TRUE(Publish());
  ASSERT_TRUE(agent_->SetQueueSize(kToKernel, 64));
  Connect();
  EXPECT_TRUE(connection_->sendMessage(Event(1, Filled(40, 0))));
  EXPECT_FALSE(connection_->sendMessage(Event(1, Filled(40, 0))));
  EXPECT_EQ(Logged(), (std::vector<std::string>{"Failed to enqueue message: " +
                                                std::to_string(static_cast<std::int32_t>(kIOReturnOverrun))}));
  EXPECT_EQ(agent_->DrainCloudEvents().size(), 1u);
}

TEST_F(KernelConnectionConcurrency, NothingIsWrittenBeforeEstablishOrAfterTerminate) {
  ASSERT_TRUE(Publish());
  connection_ = KernelConnection::init(gateway_);
  EXPECT_FALSE(connection_->sendMessage(Event(1, {1})));
  connection_->establish();
  ASSERT_TRUE(connection_->sendMessage(Event(1, {1})));
  const std::size_t mapped = MappedQueues();
  connection_->terminate();
  EXPECT_FALSE(connection_->running());
  EXPECT_FALSE(connection_->sendMessage(Event(1, {2})));
  EXPECT_EQ(MappedQueues(), mapped - 2);  // both mappings released
  EXPECT_EQ(Logged(), std::vector<std::string>{});
  EXPECT_EQ(agent_->DrainCloudEvents().size(), 1u);
}

// The reader waits 5 s at a time; terminate wakes it rather than waiting that out.
TEST_F(KernelConnectionConcurrency, TerminateDuringAnEmptyQueueReturnsPromptly) {
  ASSERT_TRUE(Publish());
  Connect();
  ASSERT_TRUE(agent_->WaitForQueuePort(kToUserspace, kWaitMs));
  const auto started = std::chrono::steady_clock::now();
  connection_->terminate();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_EQ(Logged(), std::vector<std::string>{});
}

// A failed mapping of queue 4 releases queue 3's mapping and is retried every 5 s until it works;
// terminate stops the attempts.
TEST_F(KernelConnectionConcurrency, MappingRetries) {
  ASSERT_TRUE(Publish());
  const std::size_t baseline = MappedQueues();
  agent_->RefuseMapping(kToUserspace, kIOReturnNoMemory);
  Connect();
  EXPECT_EQ(agent_->MapRequests(kToKernel), 1u);
  EXPECT_EQ(agent_->MapRequests(kToUserspace), 1u);
  EXPECT_EQ(MappedQueues(), baseline);

  clock_.WaitForWaiters(1);
  clock_.Advance(Platform::TicksFromSeconds(KernelConnection::kRetryDelaySeconds) - 1);
  EXPECT_EQ(agent_->MapRequests(kToKernel), 1u);
  clock_.Advance(1);
  ASSERT_TRUE(agent_->WaitForMapRequests(kToUserspace, 2, kWaitMs));
  EXPECT_EQ(agent_->MapRequests(kToKernel), 2u);

  agent_->AllowMapping(kToUserspace);
  FireRetry();
  ASSERT_TRUE(agent_->WaitForQueuePort(kToUserspace, kWaitMs));
  ASSERT_EQ(agent_->InjectCloudEvent(5, Bytes{5}), kIOReturnSuccess);
  ASSERT_TRUE(recorder_->WaitForCount(1));
  EXPECT_EQ(MappedQueues(), baseline + 2);
  EXPECT_EQ(Logged(), std::vector<std::string>{});

  // Refused again from the start: terminate ends the attempts.
  connection_->terminate();
  agent_->RefuseMapping(kToKernel, kIOReturnNoMemory);
  connection_->establish();
  EXPECT_EQ(agent_->MapRequests(kToKernel), 4u);
  EXPECT_EQ(agent_->MapRequests(kToUserspace), 3u);  // not tried after queue 3 failed
  clock_.WaitForWaiters(1);
  connection_->terminate();
  clock_.Advance(Platform::TicksFromSeconds(60));
  EXPECT_EQ(agent_->MapRequests(kToKernel), 4u);
  EXPECT_EQ(MappedQueues(), baseline);
}

// A failed wait (the kernel dropped the queue's port) re-establishes the connection after 5 s, and
// telemetry flows again.
TEST_F(KernelConnectionConcurrency, AWaitErrorIsFollowedByReestablishment) {
  ASSERT_TRUE(Publish());
  Connect();
  ASSERT_TRUE(agent_->WaitForQueuePort(kToUserspace, kWaitMs));
  ASSERT_EQ(agent_->InjectCloudEvent(1, Bytes{1}), kIOReturnSuccess);
  ASSERT_TRUE(recorder_->WaitForCount(1));
  const std::size_t mapped = MappedQueues();

  ASSERT_TRUE(agent_->DropQueuePort(kToUserspace));
  const std::string waitError =
      "Error while waiting for data from queue: " + std::to_string(static_cast<std::int32_t>(MACH_RCV_PORT_DIED));
  ASSERT_TRUE(WaitForLine(waitError));
  clock_.WaitForWaiters(1);
  EXPECT_EQ(MappedQueues(), mapped - 2);
  EXPECT_FALSE(connection_->sendMessage(Event(1, {1})));  // queue 3 is not mapped meanwhile

  clock_.Advance(Platform::TicksFromSeconds(KernelConnection::kRetryDelaySeconds));
  ASSERT_TRUE(agent_->WaitForQueuePort(kToUserspace, kWaitMs));
  ASSERT_EQ(agent_->InjectCloudEvent(2, Bytes{2}), kIOReturnSuccess);
  ASSERT_TRUE(recorder_->WaitForCount(2));
  EXPECT_EQ(recorder_->Entries()[1], (Entry{2, {2}}));
  EXPECT_TRUE(connection_->sendMessage(Event(3, {3})));
  EXPECT_EQ(connection_->counters().reestablishments, 1u);
  EXPECT_EQ(MappedQueues(), mapped);
}

// A dequeue that fails for an entry skips that entry instead of trying it again for ever.
TEST_F(KernelConnectionConcurrency, AnUnreadableEntryIsSkipped) {
  ASSERT_TRUE(Publish());
  std::atomic<int> failures{1};
  KernelConnection::QueueCalls calls;
  calls.dequeue = [&](IODataQueueMemory* queue, void* data, std::uint32_t* size) {
    if (data != nullptr && failures.fetch_sub(1) > 0) return kIOReturnError;
    return IODataQueueDequeue(queue, data, size);
  };
  ASSERT_EQ(agent_->InjectCloudEvent(1, Bytes{1}), kIOReturnSuccess);
  ASSERT_EQ(agent_->InjectCloudEvent(2, Bytes{2}), kIOReturnSuccess);
  Connect(calls);
  ASSERT_TRUE(recorder_->WaitForCount(1));
  EXPECT_EQ(recorder_->Entries(), (std::vector<Entry>{{2, {2}}}));
  EXPECT_EQ(connection_->counters().unreadable, 1u);
  EXPECT_EQ(Logged(), (std::vector<std::string>{"Failed to dequeue event from kernel communications: " +
                                                std::to_string(static_cast<std::int32_t>(kIOReturnError))}));
}

// A head entry whose size frames nothing (the kernel's side wrote past the queue) cannot be read, nor
// can anything behind it be found: the queue is skipped to its newest entry, and the loss is logged and
// counted instead of passing unseen. Entries written afterwards arrive.
TEST_F(KernelConnectionConcurrency, AnUnframedHeadIsSkippedWithTheLossLoggedAndCounted) {
  ASSERT_TRUE(Publish());
  ASSERT_EQ(agent_->InjectCloudEvent(1, Bytes{1}), kIOReturnSuccess);
  ASSERT_EQ(agent_->InjectCloudEvent(2, Bytes{2}), kIOReturnSuccess);
  const std::uint32_t beyondTheQueue = 0x7FFFFFF0;
  std::memcpy(reinterpret_cast<std::uint8_t*>(agent_->QueueMemory(kToUserspace)) + DATA_QUEUE_MEMORY_HEADER_SIZE,
              &beyondTheQueue, sizeof beyondTheQueue);
  Connect();
  ASSERT_TRUE(WaitForLine("Kernel communications queue held an entry that could not be framed: skipped to the newest"));
  EXPECT_EQ(connection_->counters().unreadable, 1u);
  ASSERT_EQ(agent_->InjectCloudEvent(3, Bytes{3}), kIOReturnSuccess);
  ASSERT_TRUE(recorder_->WaitForCount(1));
  EXPECT_EQ(recorder_->Entries(), (std::vector<Entry>{{3, {3}}}));
  EXPECT_EQ(connection_->counters().unreadable, 1u);
}

// A queue that cannot even skip its head entry is mapped anew instead of spinning.
TEST_F(KernelConnectionConcurrency, AQueueThatCannotSkipIsMappedAnew) {
  ASSERT_TRUE(Publish());
  std::atomic<bool> broken{true};
  KernelConnection::QueueCalls calls;
  calls.dequeue = [&](IODataQueueMemory* queue, void* data, std::uint32_t* size) {
    if (broken.load()) return kIOReturnError;
    return IODataQueueDequeue(queue, data, size);
  };
  ASSERT_EQ(agent_->InjectCloudEvent(1, Bytes{1}), kIOReturnSuccess);
  Connect(calls);
  ASSERT_TRUE(WaitForLine("Failed to skip an unreadable kernel entry: " +
                          std::to_string(static_cast<std::int32_t>(kIOReturnError))));
  broken = false;
  FireRetry();
  ASSERT_TRUE(recorder_->WaitForCount(1));
  EXPECT_EQ(recorder_->Entries(), (std::vector<Entry>{{1, {1}}}));
  EXPECT_EQ(connection_->counters().reestablishments, 1u);
}

// Two threads establish and terminate over and over while the reader delivers and a third thread
// sends: a terminate never releases the queues under a reader that an overlapping establish started,
// and what is left afterwards works and maps nothing more than before.
TEST_F(KernelConnectionConcurrency, EstablishAndTerminateOverlapWhileReadingAndSending) {
  ASSERT_TRUE(Publish());
  const std::size_t baseline = MappedQueues();
  connection_ = KernelConnection::init(gateway_);
  connection_->setProcessor(recorder_);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop.load()) (void)connection_->sendMessage(Event(1, {1, 2, 3}));
  });
  std::thread kernel([&] {
    for (std::uint8_t i = 0; !stop.load(); ++i) {
      (void)agent_->InjectCloudEvent(7, Bytes{i});
      (void)agent_->DrainCloudEvents();
    }
  });
  std::vector<std::thread> togglers;
  for (int t = 0; t < 2; ++t) {
    togglers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        connection_->establish();
        std::this_thread::yield();
        connection_->terminate();
      }
    });
  }
  for (auto& toggler : togglers) toggler.join();
  stop = true;
  sender.join();
  kernel.join();
  EXPECT_FALSE(connection_->running());
  EXPECT_EQ(MappedQueues(), baseline);

  (void)agent_->Drain(kToUserspace);
  const std::size_t before = recorder_->Entries().size();
  connection_->establish();
  ASSERT_EQ(agent_->InjectCloudEvent(8, Bytes{8}), kIOReturnSuccess);
  ASSERT_TRUE(recorder_->WaitForCount(before + 1));
  EXPECT_EQ(recorder_->Entries().back(), (Entry{8, {8}}));
  EXPECT_TRUE(connection_->sendMessage(Event(2, {2})));
  EXPECT_EQ(MappedQueues(), baseline + 2);
}

}  // namespace
