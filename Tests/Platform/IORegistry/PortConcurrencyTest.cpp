// Changes delivered from another thread while the port's run loop runs: every service reaches the
// callback once, in order, on the loop's thread.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Platform/IORegistry/FakeServiceSource.h"

namespace Platform::IORegistry {
namespace {

struct Drainer {
  std::shared_ptr<NotificationPort> port;
  std::vector<std::string> seen;
  std::thread::id thread;
  std::atomic<bool> wrongThread{false};
  RunLoop* loop = nullptr;
  std::size_t expected = 0;

  static void Callback(void* refcon, IteratorHandle iterator) {
    auto* self = static_cast<Drainer*>(refcon);
    if (std::this_thread::get_id() != self->thread) self->wrongThread = true;
    while (Service service = self->port->IteratorNext(iterator)) self->seen.push_back(*service->name);
    if (self->seen.size() == self->expected) self->loop->Stop();
  }
};

TEST(NotificationPortConcurrency, DeliveriesFromAnotherThreadArriveOnceInOrderOnTheLoop) {
  RunLoop loop;
  auto port = NotificationPort::Create(std::make_shared<FakeServiceSource>());
  Drainer drainer;
  drainer.port = port;
  drainer.thread = std::this_thread::get_id();
  drainer.loop = &loop;
  drainer.expected = 2000;
  auto iterator = port->AddMatchingNotification(NotificationType::kPublish, "IOService", &Drainer::Callback, &drainer);
  ASSERT_TRUE(iterator.has_value());
  EXPECT_EQ(port->IteratorNext(*iterator), nullptr);  // arms it
  port->AddToRunLoop(loop);
  std::thread deliverer([&] {
    for (std::size_t i = 0; i < drainer.expected; ++i) {
      port->Deliver({NotificationType::kPublish, Entry{std::to_string(i), "p", {"IOService"}}});
    }
  });
  // Bounded: a lost delivery ends the run through the timer instead of hanging.
  const auto guard = loop.AddTimer(TicksFromSeconds(20), 0, [&] { loop.Stop(); });
  loop.Run();
  deliverer.join();
  loop.CancelTimer(guard);
  port->RemoveFromRunLoop(loop);
  ASSERT_EQ(drainer.seen.size(), drainer.expected);
  for (std::size_t i = 0; i < drainer.expected; ++i) ASSERT_EQ(drainer.seen[i], std::to_string(i));
  EXPECT_FALSE(drainer.wrongThread);
}

}  // namespace
}  // namespace Platform::IORegistry
