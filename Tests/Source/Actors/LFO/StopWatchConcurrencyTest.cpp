// The stop watch the large-file transfers share: many watches started and ended at once on the global
// queue (as downloads do) let go of their probes at end() and go themselves within a poll, with no
// probe asked after end(); a probe that answers true gets the stop action once and is asked no more,
// however end() races it; a watch on a serial queue nobody else holds takes the queue with it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Source/Actors/LFO/StopWatch.h"
#include "Tests/Source/Actors/LFO/StopTesting.h"

namespace {

using LFO::StopWatch;

struct Probe {
  std::atomic<int> asked{0};
  std::atomic<bool> answer{false};
  std::atomic<int> stops{0};
};

TEST(StopWatchConcurrency, ManyWatchesEndedFromManyThreadsLetGoAtOnceAndAreAskedNoMore) {
  constexpr int kWatches = 200;
  auto sentinel = std::make_shared<int>(0);
  std::vector<std::shared_ptr<Probe>> probes;
  std::vector<std::shared_ptr<StopWatch>> watches;
  for (int i = 0; i < kWatches; ++i) {
    auto probe = std::make_shared<Probe>();
    probes.push_back(probe);
    watches.push_back(StopWatch::Start(
        Platform::Dispatch::GlobalQueue(),
        [probe, sentinel] {
          probe->asked.fetch_add(1);
          return probe->answer.load();
        },
        [probe] { probe->stops.fetch_add(1); }));
    ASSERT_NE(watches.back(), nullptr);
  }
  // Let a few polls happen, so ends race ticks under way.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (probes.front()->asked.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_GE(probes.front()->asked.load(), 2) << "the watch never polled";

  std::vector<std::weak_ptr<StopWatch>> weak(watches.begin(), watches.end());
  std::vector<std::thread> enders;
  for (int t = 0; t < 4; ++t) {
    enders.emplace_back([&, t] {
      for (int i = t; i < kWatches; i += 4) watches[static_cast<std::size_t>(i)]->end();
    });
  }
  for (auto& thread : enders) thread.join();
  EXPECT_EQ(sentinel.use_count(), 1) << "a probe outlived end()";
  std::vector<int> asked;
  for (const auto& probe : probes) asked.push_back(probe->asked.load());
  watches.clear();
  for (const auto& w : weak) ASSERT_TRUE(LFOTest::GoneWithin(w, std::chrono::seconds(5))) << "a watch lingers";
  for (int i = 0; i < kWatches; ++i) {
    EXPECT_EQ(probes[static_cast<std::size_t>(i)]->asked.load(), asked[static_cast<std::size_t>(i)]) << i;
    EXPECT_EQ(probes[static_cast<std::size_t>(i)]->stops.load(), 0) << i;
  }
}

TEST(StopWatchConcurrency, AProbeAnsweringTrueGetsOneStopHoweverEndRacesIt) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto probe = std::make_shared<Probe>();
    auto watch = StopWatch::Start(
        Platform::Dispatch::GlobalQueue(),
        [probe] {
          probe->asked.fetch_add(1);
          return probe->answer.load();
        },
        [probe] { probe->stops.fetch_add(1); });
    ASSERT_NE(watch, nullptr);
    probe->answer.store(true);
    if (round % 2 == 1) {
      // end() comes about when the stopping poll does.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (probe->asked.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      watch->end();
    }
    std::weak_ptr<StopWatch> weak = watch;
    watch.reset();
    ASSERT_TRUE(LFOTest::GoneWithin(weak, std::chrono::seconds(5)));
    EXPECT_LE(probe->stops.load(), 1);
    if (round % 2 == 0) EXPECT_EQ(probe->stops.load(), 1) << "the stop never came";
    EXPECT_LE(probe->asked.load(), 2) << "asked again after it answered true";
  }
}

TEST(StopWatchConcurrency, AWatchOnASerialQueueNobodyElseHoldsTakesTheQueueWithIt) {
  auto queue = Platform::Dispatch::Queue::CreateSerial("test.stopwatch.serial");
  std::weak_ptr<Platform::Dispatch::Queue> weakQueue = queue;
  auto probe = std::make_shared<Probe>();
  auto watch = StopWatch::Start(std::move(queue), [probe] { return probe->asked.fetch_add(1) >= 2; },
                                [probe] { probe->stops.fetch_add(1); });
  ASSERT_NE(watch, nullptr);
  watch.reset();  // the last release comes in the watch's own turn on its queue, after the stop
  EXPECT_TRUE(LFOTest::GoneWithin(weakQueue, std::chrono::seconds(5)));
  EXPECT_EQ(probe->stops.load(), 1);
  EXPECT_EQ(probe->asked.load(), 3);
}

}  // namespace
