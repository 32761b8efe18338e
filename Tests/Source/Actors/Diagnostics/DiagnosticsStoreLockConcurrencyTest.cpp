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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "CoreUtils/QVMLockWithin.h"
#include "Events/Typed/EventClasses.h"
#include "Platform/Clock/Clock.h"
#include "Source/Actors/Diagnostics/DiagnosticsActor.h"
#include "Tests/Platform/Root/TemporaryRoot.h"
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
  auto actor = DiagnosticsActor::initWithManager(nullptr, std::make_shared<DiagnosticsManager>(store),
                                                 [](std::uint64_t) { return std::vector<QVMCrashInfo>{}; });
  ASSERT_NE(actor, nullptr);
  // A root program that hangs holding the store's lock.
  const int holder = ::open((root_ / "simplestore.plist.rootlock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  std::atomic<std::size_t> begun{0};
  std::atomic<std::size_t> ended{0};
  std::vector<std::thread> busThreads;
  for (std::size_t i = 0; i < kBusWorkers; ++i) {
    busThreads.emplace_back([&] {
      auto event = QVEventUserModeConfigurationLoadedMacV1::initWithContextTimeStamp({
          .contextTimeStamp = QVInt64Number::numberWithValue(1),
          .configurationVersion = QVUInt32Number::numberWithValue(1),
          .targetFileName = "Zero",
          .configIDBase = QVUInt32Number::numberWithValue(1),
          .configIDBuild = QVUInt32Number::numberWithValue(1),
          .configIDPlatform = QVUInt32Number::numberWithValue(4),
          .universalFields = nullptr,
      });
      ++begun;
      if (event != nullptr) actor->processEvent(event, QVFEventBus::initWithBusComponent(&bus_), 0);
      ++ended;
    });
  }
  // Every delivery has begun, and one of them waits for the lock on the test's clock.
  const auto hang = std::chrono::steady_clock::now() + TestSupport::kHangBound;
  while (begun.load() < kBusWorkers && std::chrono::steady_clock::now() < hang) {
    std::this_thread::yield();
  }
  ASSERT_EQ(begun.load(), kBusWorkers) << "the deliveries did not begin";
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
