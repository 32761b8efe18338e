#include "Source/Core/Sync/Event.h"
#include "Source/Core/Sync/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

struct EventGuard {
  QV_EVENT event;
  EventGuard(bool manual, bool initial) { EXPECT_EQ(QvInitializeEvent(&event, manual, initial), STATUS_SUCCESS); }
  ~EventGuard() { QvCloseEvent(&event); }
};

TEST(EventTest, StateAfterImmediateWait) {
  struct Case {
    bool manual;
    bool initial;
    NTSTATUS wait;
    bool stateAfter;
  };
  const Case cases[] = {
      {true, true, STATUS_SUCCESS, true},    // manual reset stays signalled
      {false, true, STATUS_SUCCESS, false},  // auto reset is taken by the waiter
      {true, false, STATUS_TIMEOUT, false},
      {false, false, STATUS_TIMEOUT, false},
  };
  for (const Case& c : cases) {
    EventGuard g(c.manual, c.initial);
    EXPECT_EQ(QvReadStateEvent(&g.event), c.initial);
    EXPECT_EQ(QvWaitForEvent(&g.event, 0), c.wait) << c.manual << c.initial;
    EXPECT_EQ(QvReadStateEvent(&g.event), c.stateAfter) << c.manual << c.initial;
  }
}

TEST(EventTest, SetAndReset) {
  EventGuard g(true, false);
  QvSetEvent(&g.event);
  EXPECT_TRUE(QvReadStateEvent(&g.event));
  EXPECT_EQ(QvWaitForEvent(&g.event, QV_WAIT_INFINITE), STATUS_SUCCESS);
  QvResetEvent(&g.event);
  EXPECT_FALSE(QvReadStateEvent(&g.event));
  EXPECT_EQ(QvWaitForEvent(&g.event, -2), STATUS_INVALID_PARAMETER);
}

TEST(EventTest, TimeoutIsMeasuredOnTheMonotonicClock) {
  EventGuard g(false, false);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(QvWaitForEvent(&g.event, 150), STATUS_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

TEST(EventConcurrency, AutoResetReleasesExactlyOneOfTwoWaiters) {
  EventGuard g(false, false);
  std::atomic<int> signalled{0};
  std::atomic<int> timedOut{0};
  auto waiter = [&] {
    const NTSTATUS status = QvWaitForEvent(&g.event, 300);
    (status == STATUS_SUCCESS ? signalled : timedOut)++;
  };
  std::thread a(waiter), b(waiter);
  QvSetEvent(&g.event);
  a.join();
  b.join();
  EXPECT_EQ(signalled.load(), 1);
  EXPECT_EQ(timedOut.load(), 1);
  EXPECT_FALSE(QvReadStateEvent(&g.event));
}

TEST(EventConcurrency, ManualResetReleasesBothWaitersAndStaysSignalled) {
  EventGuard g(true, false);
  std::atomic<int> signalled{0};
  auto waiter = [&] {
    if (QvWaitForEvent(&g.event, QV_WAIT_INFINITE) == STATUS_SUCCESS) signalled++;
  };
  std::thread a(waiter), b(waiter);
  QvSetEvent(&g.event);
  a.join();
  b.join();
  EXPECT_EQ(signalled.load(), 2);
  EXPECT_TRUE(QvReadStateEvent(&g.event));
}

// The waiter destroys its event as soon as it wakes, while the setter may still be inside
// QvSetEvent: ThreadSanitizer reports it if the setter touches the event after the waiter can see it.
TEST(EventConcurrency, WaiterMayDestroyTheEventAsSoonAsItWakes) {
  for (int round = 0; round < 500; ++round) {
    auto* event = new QV_EVENT;
    ASSERT_EQ(QvInitializeEvent(event, round % 2 == 0, false), STATUS_SUCCESS);
    std::thread setter([event] { QvSetEvent(event); });
    EXPECT_EQ(QvWaitForEvent(event, QV_WAIT_INFINITE), STATUS_SUCCESS);
    QvCloseEvent(event);
    delete event;
    setter.join();
  }
}

void SetFlag(void* argument) { static_cast<std::atomic<int>*>(argument)->store(7); }

TEST(ThreadTest, RunsTheRoutineAndJoins) {
  QV_THREAD_MANAGER manager = reinterpret_cast<QV_THREAD_MANAGER>(1);
  ASSERT_EQ(QvCreateThreadManager(&manager), STATUS_SUCCESS);
  EXPECT_EQ(manager, nullptr);
  std::atomic<int> flag{0};
  QV_THREAD thread = nullptr;
  ASSERT_EQ(QvCreateThread(&thread, manager, SetFlag, &flag), STATUS_SUCCESS);
  ASSERT_NE(thread, nullptr);
  QvWaitForExitThread(thread, manager);
  EXPECT_EQ(flag.load(), 7);
  QvWaitForExitThread(nullptr, manager);
  EXPECT_EQ(QvCreateThread(&thread, manager, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(thread, nullptr);
  QvReleaseThreadManager(manager);
}

TEST(ThreadTest, LocalTimeIsSystemTime) {
  const std::int64_t system = 133'000'000'000'000'000;
  std::int64_t local = 0;
  ExSystemTimeToLocalTime(&system, &local);
  EXPECT_EQ(local, system);
}

}  // namespace
