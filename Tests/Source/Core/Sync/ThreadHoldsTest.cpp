#include "Source/Core/Sync/ThreadHolds.h"

#include <gtest/gtest.h>
#include <linux/membarrier.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

#include "Tests/Source/Core/TestDeadline.h"
#include "Tests/Support/RefuseMembarrier.h"

namespace {

using QvThreadHolds::kNoSlot;
using QvThreadHolds::kSlotsPerThread;

TEST(ThreadHoldsTest, SlotsAreTakenAboveTheHighestInUseAndRunOut) {
  if (!QvThreadHolds::Available()) GTEST_SKIP() << "no process-wide memory barrier here";
  int objects[kSlotsPerThread + 1];
  int slots[kSlotsPerThread];
  for (int i = 0; i < kSlotsPerThread; ++i) {
    slots[i] = QvThreadHolds::Publish(&objects[i]);
    EXPECT_EQ(slots[i], i);
  }
  EXPECT_EQ(QvThreadHolds::Publish(&objects[kSlotsPerThread]), kNoSlot);
  // A slot freed below the highest in use stays unused until those above it are free.
  QvThreadHolds::Withdraw(slots[2]);
  EXPECT_EQ(QvThreadHolds::Publish(&objects[kSlotsPerThread]), kNoSlot);
  for (int i = kSlotsPerThread - 1; i >= 3; --i) QvThreadHolds::Withdraw(slots[i]);
  EXPECT_EQ(QvThreadHolds::Publish(&objects[kSlotsPerThread]), 2);
  QvThreadHolds::Withdraw(2);
  QvThreadHolds::Withdraw(slots[1]);
  QvThreadHolds::Withdraw(slots[0]);
  EXPECT_EQ(QvThreadHolds::Publish(&objects[0]), 0);
  QvThreadHolds::Withdraw(0);
  for (int& object : objects) QvThreadHolds::WaitOut(&object);  // none is held any more
}

// Holders publish with plain stores, so WaitOut's scan is sound only after every thread has passed a
// barrier. When the kernel refuses the process-private barrier (as in a child of fork on a kernel that
// drops the registration), the system-wide one stands in; when it refuses every form, WaitOut must not
// return as though the holds were waited out.
TEST(ThreadHoldsDeathTest, WaitOutNeverScansWithoutABarrier) {
  if (!QvThreadHolds::Available()) GTEST_SKIP() << "no process-wide memory barrier here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int object = 0;
  auto waitOutRefusing = [&](std::initializer_list<int> refused) {
    if (!Testing::RefuseMembarrier(refused)) std::_Exit(2);
    QvThreadHolds::WaitOut(&object);
    std::_Exit(0);
  };
  EXPECT_EXIT(waitOutRefusing({MEMBARRIER_CMD_PRIVATE_EXPEDITED, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED}),
              testing::ExitedWithCode(0), "");
  EXPECT_EXIT(waitOutRefusing({MEMBARRIER_CMD_PRIVATE_EXPEDITED, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED,
                               MEMBARRIER_CMD_GLOBAL}),
              testing::KilledBySignal(SIGABRT), "");
}

TEST(ThreadHoldsConcurrency, WaitOutReturnsOnlyOnceAHolderOnAnotherThreadHasWithdrawn) {
  if (!QvThreadHolds::Available()) GTEST_SKIP() << "no process-wide memory barrier here";
  TestDeadline deadline("a wait for a withdrawn hold", std::chrono::seconds(30));
  int object = 0;
  std::atomic<bool> published{false}, waiting{false}, withdrawn{false};
  std::thread holder([&] {
    const int slot = QvThreadHolds::Publish(&object);
    published = true;
    while (!waiting) std::this_thread::yield();
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();  // let the waiter get into its wait
    withdrawn = true;
    QvThreadHolds::Withdraw(slot);
  });
  while (!published) std::this_thread::yield();
  waiting = true;
  QvThreadHolds::WaitOut(&object);
  EXPECT_TRUE(withdrawn.load());
  holder.join();
}

// Holders on several threads take and give back holds on the current object; a waiter closes each
// object in turn, waits its holds out, then writes the object's payload without synchronisation. A
// holder inside its hold reads that payload: if WaitOut ever returned while a hold was still inside,
// the payload would read as retired (and ThreadSanitizer reports the race).
TEST(ThreadHoldsConcurrency, NoHolderIsInsideOnceWaitOutReturns) {
  if (!QvThreadHolds::Available()) GTEST_SKIP() << "no process-wide memory barrier here";
  TestDeadline deadline("holders against waits", std::chrono::seconds(60));
  struct Guarded {
    std::atomic<bool> closed{false};
    std::atomic<int> entered{0};
    int payload = 1;  // 0 once retired
  };
  constexpr int kHolders = 4, kRounds = 300;
  std::vector<std::unique_ptr<Guarded>> objects;
  for (int i = 0; i < kRounds; ++i) objects.push_back(std::make_unique<Guarded>());
  std::atomic<int> round{0};
  std::atomic<bool> stop{false};
  std::atomic<int> retiredSeen{0};
  std::vector<std::thread> holders;
  for (int h = 0; h < kHolders; ++h) {
    holders.emplace_back([&, h] {
      while (!stop.load()) {
        Guarded* object = objects[static_cast<std::size_t>(round.load())].get();
        const int slot = QvThreadHolds::Publish(object);
        ASSERT_NE(slot, kNoSlot);
        if (!object->closed.load(std::memory_order_relaxed)) {
          if (object->payload != 1) ++retiredSeen;
          object->entered.fetch_add(1);
          if (h == 0) std::this_thread::yield();  // now and then a holder stays inside a while
          if (object->payload != 1) ++retiredSeen;
        }
        QvThreadHolds::Withdraw(slot);
      }
    });
  }
  for (int r = 0; r < kRounds; ++r) {
    Guarded& object = *objects[static_cast<std::size_t>(r)];
    while (object.entered.load() < kHolders) std::this_thread::yield();
    object.closed = true;
    QvThreadHolds::WaitOut(&object);
    object.payload = 0;
    if (r + 1 < kRounds) round = r + 1;
  }
  stop = true;
  for (auto& t : holders) t.join();
  EXPECT_EQ(retiredSeen.load(), 0);
}

}  // namespace
