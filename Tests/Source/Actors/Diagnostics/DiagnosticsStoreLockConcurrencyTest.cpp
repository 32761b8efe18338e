// The diagnostics actor is a queued receiver: several of the bus's workers deliver user-mode
// configuration-loaded events to it at once, and each stores its check time through the store's serial
// queue. While a root program that hangs holds the store's lock, every bus thread that delivers such an
// event must be free again once the lock's bound has passed, not after the bound of every set queued
// before its own (4 workers: 5, 10, 15 and 20 s, and the bus's other work held all the while).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "CoreUtils/QVMLockWithin.h"
#include "Events/Typed/EventClasses.h"
#include "Platform/Clock/Clock.h"
#include "Source/Actors/Diagnostics/DiagnosticsActor.h"
#include "Tests/Platform/Root/TemporaryRoot.h"
#include "Tests/Source/Actors/Diagnostics/UserModeConfigurationLoaded.h"
#include "Tests/Source/EventSources/ThrownEvents.h"
#include "Tests/Support/HangBound.h"

namespace {

// The bus's workers that deliver queued events.
constexpr std::size_t kBusWorkers = 4;

class DiagnosticsStoreLockConcurrency : public EventSourcesTest::ThrownEventsFixture {
 protected:
  TemporaryRoot root_;
  Platform::ManualClock clock_;
  Platform::ScopedCurrentClock useClock_{clock_};
};

TEST_F(DiagnosticsStoreLockConcurrency, EveryBusThreadIsFreeOnceTheLocksBoundHasPassed) {
  auto store = SimpleStore::initAt(root_ / "simplestore.plist");
  store->queue()->Sync([&] { ASSERT_TRUE(store->setValue(SimpleStore::Value(5.0), DiagnosticsManager::kStoreKey)); });
  // Every look lists its reports only once all have come so far (each has begun and read the stored
  // time), so that every set below was asked for by a delivery that began before the bound passed.
  std::mutex listing;
  std::condition_variable allListing;
  std::size_t listed = 0;
  const auto hang = std::chrono::steady_clock::now() + TestSupport::kHangBound;
  auto actor =
      DiagnosticsActor::initWithManager(nullptr, std::make_shared<DiagnosticsManager>(store), [&](std::uint64_t) {
        std::unique_lock lock(listing);
        ++listed;
        allListing.notify_all();
        allListing.wait_until(lock, hang, [&] { return listed == kBusWorkers; });
        return std::vector<QVMCrashInfo>{};
      });
  ASSERT_NE(actor, nullptr);
  // A root program that hangs holding the store's lock.
  const int holder = ::open((root_ / "simplestore.plist.rootlock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  std::atomic<std::size_t> ended{0};
  std::vector<std::thread> busThreads;
  for (std::size_t i = 0; i < kBusWorkers; ++i) {
    busThreads.emplace_back([&] {
      auto event = UserModeConfigurationLoaded();
      if (event != nullptr) actor->processEvent(event, QVFEventBus::initWithBusComponent(&bus_), 0);
      ++ended;
    });
  }
  // Every look has listed, and one of them waits for the lock on the test's clock.
  {
    std::unique_lock lock(listing);
    EXPECT_TRUE(allListing.wait_until(lock, hang, [&] { return listed == kBusWorkers; }))
        << "the deliveries did not all begin";
  }
  const bool waited = clock_.WaitForWaitersFor(1, 60'000);
  EXPECT_TRUE(waited) << "no delivery waited for the held lock on the clock";

  // The lock's bound passes, and the holder still holds it.
  if (waited) clock_.Advance(kQVMLockWait);
  // Now every delivery ends without the clock moving again; one that waits on the clock anew is a bus
  // thread held for another bound.
  bool waitsAgain = false;
  while (ended.load() < kBusWorkers && std::chrono::steady_clock::now() < hang) {
    if (clock_.WaitForWaitersFor(1, 10)) {
      waitsAgain = true;
      break;
    }
  }
  const std::size_t freed = ended.load();
  EXPECT_FALSE(waitsAgain) << "a bus thread waits for the store's lock again after its bound had passed (" << freed
                           << " of " << kBusWorkers << " deliveries ended)";
  EXPECT_EQ(freed, kBusWorkers);

  // The holder lets go; the clock moves until every delivery has ended.
  ::close(holder);
  while (ended.load() < kBusWorkers) {
    if (std::chrono::steady_clock::now() > hang) {
      std::fprintf(stderr, "the deliveries did not end after the holder let go\n");
      std::abort();
    }
    clock_.Advance(kQVMLockWait);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (std::thread& thread : busThreads) thread.join();
}

}  // namespace
