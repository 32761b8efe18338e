// The last release of an event skips the atomic decrement when the count reads 1. These tests hammer
// that path from several threads: every event is destroyed exactly once, never while a reference is
// still held (AddressSanitizer sees a use after free, ThreadSanitizer a destruction racing a holder).

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <thread>
#include <vector>

#include "Source/Core/Events/Event.h"
#include "Source/Core/Events/PopulateEvent.h"

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 3000;

class CountedEvent final : public Events::Event {
 public:
  static inline std::atomic<int> destroyed{0};
  CountedEvent() : Event(nullptr, 0x10800401) {}
  ~CountedEvent() override {
    // A holder's write must be visible here: the last release is ordered after every other one.
    EXPECT_EQ(touches.load(std::memory_order_relaxed), kThreads);
    destroyed.fetch_add(1, std::memory_order_relaxed);
  }
  NTSTATUS Marshal() override { return STATUS_SUCCESS; }
  bool IsSyntheticEvent() override { return false; }
  std::atomic<int> touches{0};
};

// Runs `work(thread)` on kThreads threads, kRounds times: each round is prepared by `prepare(round)`,
// released to every thread at once, and the next prepared only once every thread is done. The threads
// sleep at the barriers rather than spin, so a machine with fewer cores than threads gets through as
// surely as a large one; a release that hangs is caught by the test's time-out.
void RunRounds(const std::function<void(int round)>& prepare, const std::function<void(int thread)>& work) {
  std::barrier start(kThreads + 1);
  std::barrier finish(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        start.arrive_and_wait();
        work(t);
        finish.arrive_and_wait();
      }
    });
  }
  for (int r = 0; r < kRounds; ++r) {
    prepare(r);
    start.arrive_and_wait();
    finish.arrive_and_wait();
  }
  for (auto& t : threads) t.join();
}

TEST(EventReleaseConcurrency, ConcurrentLastReleasesDestroyEachEventOnceAfterEveryHolder) {
  CountedEvent::destroyed = 0;
  CountedEvent* event = nullptr;
  // Each round: one event, one reference per thread; every thread writes, then releases at once.
  RunRounds(
      [&](int) {
        event = new CountedEvent;
        for (int i = 1; i < kThreads; ++i) event->AddRef();
      },
      [&](int) {
        CountedEvent* mine = event;
        mine->touches.fetch_add(1, std::memory_order_relaxed);
        mine->Release();
      });
  EXPECT_EQ(CountedEvent::destroyed.load(), kRounds);
}

TEST(EventReleaseConcurrency, ReferencesTakenAndDroppedWhileTheOwnerLetsGo) {
  // The owner drops its reference while the others still add and drop their own: whichever release is
  // the last destroys the populated event, and only then.
  IComponent* event = nullptr;
  RunRounds(
      [&](int) {
        IComponent* component = nullptr;
        ASSERT_EQ(Events::PopulateEvent::Create(nullptr, &component), STATUS_SUCCESS);
        for (int i = 1; i < kThreads; ++i) component->AddRef();
        event = component;
      },
      [&](int thread) {
        IComponent* mine = event;
        if (thread == 0) {
          mine->Release();
          return;
        }
        for (int i = 0; i < 20; ++i) {
          mine->AddRef();
          (void)mine->GetConfigurationContext();
          mine->Release();
        }
        mine->Release();
      });
}

TEST(EventReleaseConcurrency, AnEventHandedToAnotherThreadIsReleasedThereAlone) {
  // The only reference moves to another thread, which releases it without an atomic decrement; what
  // the first thread wrote before the hand-off is seen by the destructor.
  CountedEvent::destroyed = 0;
  std::atomic<CountedEvent*> handed{nullptr};
  std::thread releaser([&] {
    for (int i = 0; i < kRounds; ++i) {
      CountedEvent* event;
      while ((event = handed.exchange(nullptr, std::memory_order_acquire)) == nullptr) std::this_thread::yield();
      event->Release();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    auto* event = new CountedEvent;
    event->touches.store(kThreads, std::memory_order_relaxed);
    while (handed.load(std::memory_order_relaxed) != nullptr) std::this_thread::yield();
    handed.store(event, std::memory_order_release);
  }
  releaser.join();
  EXPECT_EQ(CountedEvent::destroyed.load(), kRounds);
}

}  // namespace
