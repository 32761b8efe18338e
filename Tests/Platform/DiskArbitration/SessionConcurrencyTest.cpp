// Notifications posted from another thread while the session's run loop runs: each reaches the
// callback once, in order, on the loop's thread.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Platform/DiskArbitration/FakeSession.h"

namespace Platform::DiskArbitration {
namespace {

struct Counter {
  std::vector<std::string> seen;
  std::thread::id thread;
  std::atomic<bool> wrongThread{false};
  RunLoop* loop = nullptr;
  std::size_t expected = 0;
};

void Count(const Disk& disk, void* context) {
  auto* counter = static_cast<Counter*>(context);
  if (std::this_thread::get_id() != counter->thread) counter->wrongThread = true;
  counter->seen.push_back(disk.identity());
  if (counter->seen.size() == counter->expected) counter->loop->Stop();
}

TEST(FakeSessionConcurrency, PostsFromAnotherThreadArriveOnceInOrderOnTheLoop) {
  RunLoop loop;
  auto session = FakeSession::Create();
  Counter counter;
  counter.thread = std::this_thread::get_id();
  counter.loop = &loop;
  counter.expected = 2000;
  session->registerDiskAppearedCallback(&Count, &counter);
  session->scheduleWithRunLoop(loop);
  std::thread poster([&] {
    for (std::size_t i = 0; i < counter.expected; ++i) session->Appear(Disk(std::to_string(i), Description{}));
  });
  // Bounded: a lost notification ends the run through the timer instead of hanging.
  const auto guard = loop.AddTimer(TicksFromSeconds(20), 0, [&] { loop.Stop(); });
  loop.Run();
  poster.join();
  loop.CancelTimer(guard);
  ASSERT_EQ(counter.seen.size(), counter.expected);
  for (std::size_t i = 0; i < counter.expected; ++i) ASSERT_EQ(counter.seen[i], std::to_string(i));
  EXPECT_FALSE(counter.wrongThread);
}

}  // namespace
}  // namespace Platform::DiskArbitration
