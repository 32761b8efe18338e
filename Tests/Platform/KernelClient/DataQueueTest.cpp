#include "Platform/KernelClient/DataQueue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

namespace {

using namespace Platform::KernelClient;

enum class Step { kEnqueue, kDequeue, kDequeueShort, kPeek };

struct Action {
  Step step;
  std::uint32_t size;          // entry size to enqueue, or buffer size to dequeue into
  kern_return_t expected;      // result
  bool wakes = false;          // enqueue: whether the consumer must be woken
  std::uint32_t reported = 0;  // dequeue with a short buffer: the size reported back
};

struct RingCase {
  const char* name;
  std::uint32_t queueSize;
  std::vector<Action> actions;
  std::uint32_t head, tail;  // indexes after the last action
};

class Ring {
 public:
  explicit Ring(std::uint32_t queueSize) : memory_(queueSize + DATA_QUEUE_MEMORY_HEADER_SIZE) {
    DataQueueInitialize(memory_.data(), memory_.size());
  }
  IODataQueueMemory* queue() { return reinterpret_cast<IODataQueueMemory*>(memory_.data()); }
  std::size_t size() const { return memory_.size(); }

 private:
  std::vector<std::uint8_t> memory_;
};

std::vector<std::uint8_t> Payload(std::uint32_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return bytes;
}

const std::vector<RingCase> kRingCases = {
    {"EmptyQueueUnderruns", 32, {{Step::kPeek, 0, kIOReturnUnderrun}, {Step::kDequeue, 64, kIOReturnUnderrun}}, 0, 0},
    {"ExactFillToTheEnd",
     16,
     {{Step::kEnqueue, 12, kIOReturnSuccess, true},
      {Step::kEnqueue, 0, kIOReturnOverrun},
      {Step::kDequeue, 64, kIOReturnSuccess}},
     16,
     16},
    {"FullQueueOverruns",
     32,
     {{Step::kEnqueue, 4, kIOReturnSuccess, true},
      {Step::kEnqueue, 4, kIOReturnSuccess, false},
      {Step::kEnqueue, 4, kIOReturnSuccess, false},
      {Step::kEnqueue, 4, kIOReturnSuccess, false},
      {Step::kEnqueue, 4, kIOReturnOverrun}},
     0,
     32},
    {"WrapsToStartWithMarkerAtOldTail",
     32,
     {{Step::kEnqueue, 8, kIOReturnSuccess, true},
      {Step::kEnqueue, 8, kIOReturnSuccess, false},
      {Step::kDequeue, 64, kIOReturnSuccess},
      {Step::kDequeue, 64, kIOReturnSuccess},
      {Step::kEnqueue, 8, kIOReturnSuccess, true},
      {Step::kPeek, 0, kIOReturnSuccess},
      {Step::kDequeue, 64, kIOReturnSuccess}},
     12,
     12},
    {"WrapsWhenNoHeaderFitsAtEnd",
     24,
     {{Step::kEnqueue, 8, kIOReturnSuccess, true},
      {Step::kEnqueue, 8, kIOReturnSuccess, false},
      {Step::kDequeue, 64, kIOReturnSuccess},
      {Step::kDequeue, 64, kIOReturnSuccess},
      {Step::kEnqueue, 3, kIOReturnSuccess, true},
      {Step::kDequeue, 64, kIOReturnSuccess}},
     8,
     8},
    {"WrapRefusedWhenItWouldReachTheHead",
     32,
     {{Step::kEnqueue, 8, kIOReturnSuccess, true},
      {Step::kEnqueue, 8, kIOReturnSuccess, false},
      {Step::kDequeue, 64, kIOReturnSuccess},
      {Step::kEnqueue, 8, kIOReturnOverrun},
      {Step::kEnqueue, 4, kIOReturnSuccess, false},
      {Step::kDequeue, 64, kIOReturnSuccess},
      {Step::kDequeue, 64, kIOReturnSuccess}},
     32,
     32},
    {"WrappedTailStopsShortOfHead",
     32,
     {{Step::kEnqueue, 8, kIOReturnSuccess, true},
      {Step::kEnqueue, 8, kIOReturnSuccess, false},
      {Step::kDequeue, 64, kIOReturnSuccess},
      {Step::kDequeue, 64, kIOReturnSuccess},
      {Step::kEnqueue, 8, kIOReturnSuccess, true},
      {Step::kEnqueue, 0, kIOReturnSuccess, false},
      {Step::kEnqueue, 4, kIOReturnOverrun},
      {Step::kDequeue, 64, kIOReturnSuccess},
      {Step::kDequeue, 64, kIOReturnSuccess},
      {Step::kEnqueue, 4, kIOReturnSuccess, true}},
     16,
     24},
    {"ShortBufferKeepsEntryAndReportsSize",
     64,
     {{Step::kEnqueue, 10, kIOReturnSuccess, true},
      {Step::kDequeueShort, 4, kIOReturnNoSpace, false, 10},
      {Step::kDequeue, 10, kIOReturnSuccess}},
     16,
     16},
    {"EmptyEntriesAreEntries",
     16,
     {{Step::kEnqueue, 0, kIOReturnSuccess, true},
      {Step::kEnqueue, 0, kIOReturnSuccess, false},
      {Step::kDequeue, 0, kIOReturnSuccess}},
     4,
     8},
    {"EntryLargerThanQueueRefused", 16, {{Step::kEnqueue, 13, kIOReturnBadArgument}}, 0, 0},
};

class RingTable : public testing::TestWithParam<RingCase> {};

TEST_P(RingTable, FollowsTheLayoutRules) {
  const RingCase& c = GetParam();
  Ring ring(c.queueSize);
  std::deque<std::vector<std::uint8_t>> expected;
  std::uint8_t seed = 1;
  for (std::size_t i = 0; i < c.actions.size(); ++i) {
    const Action& a = c.actions[i];
    SCOPED_TRACE(testing::Message() << "action " << i);
    switch (a.step) {
      case Step::kEnqueue: {
        auto payload = Payload(a.size, seed++);
        const auto result = DataQueueEnqueue(ring.queue(), ring.size(), payload.data(), a.size);
        EXPECT_EQ(result.status, a.expected);
        if (result.status == kIOReturnSuccess) {
          EXPECT_EQ(result.becameNonEmpty, a.wakes);
          expected.push_back(payload);
        }
        break;
      }
      case Step::kDequeue:
      case Step::kDequeueShort: {
        std::vector<std::uint8_t> buffer(a.size + 1, 0xEE);
        std::uint32_t size = a.size;
        EXPECT_EQ(DataQueueDequeue(ring.queue(), ring.size(), buffer.data(), &size), a.expected);
        if (a.expected == kIOReturnSuccess) {
          ASSERT_FALSE(expected.empty());
          ASSERT_EQ(size, expected.front().size());
          EXPECT_TRUE(std::equal(expected.front().begin(), expected.front().end(), buffer.begin()));
          EXPECT_EQ(buffer[size], 0xEE) << "wrote past the entry";
          expected.pop_front();
        } else if (a.expected == kIOReturnNoSpace) {
          EXPECT_EQ(size, a.reported);
          EXPECT_EQ(buffer[a.size], 0xEE) << "wrote past the buffer";
        }
        break;
      }
      case Step::kPeek: {
        IODataQueueEntry* entry = DataQueuePeek(ring.queue(), ring.size());
        if (a.expected == kIOReturnUnderrun) {
          EXPECT_EQ(entry, nullptr);
        } else {
          ASSERT_NE(entry, nullptr);
          ASSERT_FALSE(expected.empty());
          ASSERT_EQ(entry->size, expected.front().size());
          EXPECT_EQ(std::memcmp(entry->data, expected.front().data(), entry->size), 0);
        }
        break;
      }
    }
  }
  EXPECT_EQ(ring.queue()->head, c.head);
  EXPECT_EQ(ring.queue()->tail, c.tail);
}

INSTANTIATE_TEST_SUITE_P(DataQueue, RingTable, testing::ValuesIn(kRingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DataQueue, DequeueWithoutBufferRemovesTheHeadEntry) {
  Ring ring(64);
  std::uint8_t bytes[20] = {1, 2, 3};
  ASSERT_EQ(DataQueueEnqueue(ring.queue(), ring.size(), bytes, 20).status, kIOReturnSuccess);
  ASSERT_EQ(DataQueueEnqueue(ring.queue(), ring.size(), bytes, 3).status, kIOReturnSuccess);
  std::uint32_t size = 0;
  EXPECT_EQ(DataQueueDequeue(ring.queue(), ring.size(), nullptr, &size), kIOReturnSuccess);
  EXPECT_EQ(size, 20u);
  std::uint8_t out[8];
  size = sizeof out;
  EXPECT_EQ(DataQueueDequeue(ring.queue(), ring.size(), out, &size), kIOReturnSuccess);
  EXPECT_EQ(size, 3u);
}

// Headers and entries written by a faulty peer are refused without reading outside the memory.
TEST(DataQueue, CorruptHeaderIsRefused) {
  struct Corruption {
    const char* name;
    std::uint32_t queueSize, head, tail;
  };
  for (const Corruption& c : {Corruption{"queue larger than memory", 1024, 0, 0},
                              Corruption{"head past end", 64, 68, 0}, Corruption{"unaligned tail", 64, 0, 6}}) {
    SCOPED_TRACE(c.name);
    Ring ring(64);
    ring.queue()->queueSize = c.queueSize;
    ring.queue()->head = c.head;
    ring.queue()->tail = c.tail;
    std::uint8_t byte = 7;
    EXPECT_EQ(DataQueueEnqueue(ring.queue(), ring.size(), &byte, 1).status, kIOReturnError);
    std::uint32_t size = 1;
    EXPECT_EQ(DataQueueDequeue(ring.queue(), ring.size(), &byte, &size), kIOReturnError);
    EXPECT_EQ(DataQueuePeek(ring.queue(), ring.size()), nullptr);
  }
}

TEST(DataQueue, CorruptEntrySizeSkipsToTailAndQueueRecovers) {
  Ring ring(64);
  std::uint8_t bytes[8] = {};
  ASSERT_EQ(DataQueueEnqueue(ring.queue(), ring.size(), bytes, 8).status, kIOReturnSuccess);
  ring.queue()->queue[0].size = 40;  // claims more than was published
  std::uint8_t out[64];
  std::uint32_t size = sizeof out;
  EXPECT_EQ(DataQueueDequeue(ring.queue(), ring.size(), out, &size), kIOReturnError);
  EXPECT_EQ(ring.queue()->head, ring.queue()->tail);
  const auto again = DataQueueEnqueue(ring.queue(), ring.size(), bytes, 4);
  EXPECT_EQ(again.status, kIOReturnSuccess);
  EXPECT_TRUE(again.becameNonEmpty);
  size = sizeof out;
  EXPECT_EQ(DataQueueDequeue(ring.queue(), ring.size(), out, &size), kIOReturnSuccess);
  EXPECT_EQ(size, 4u);
}

}  // namespace
