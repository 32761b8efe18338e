#include "Source/Core/Files/MountType.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Clock/Clock.h"
#include "Source/Core/Files/PathWalk.h"
#include "Tests/Source/Core/Files/TempDir.h"
#include "Tests/Support/HangBound.h"
#include "Tests/Support/ProcessManualClock.h"

namespace {

// Mounts are made and removed at one place while threads look up the type of whatever is mounted there
// (as bus threads walk through a place a user mounts at): the kernel gives a removed mount's id to the
// next, and the type told for a mount is its own or none (EAGAIN), never the type of the mount before or
// after it, by statmount(2) and by the table alike. The manual clock never reaches a look-up's bound, so
// every look-up waits for the table reader: the types told are checked, not timed.
class MountTypeConcurrency : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    Files::MountTypeForTests::ReadTableOnly(GetParam());
    if (!GetParam() && !Files::MountTypeForTests::KernelHasStatmount()) GTEST_SKIP() << "no statmount(2) here";
  }
  void TearDown() override { Files::MountTypeForTests::ReadTableOnly(false); }

  TempDir base_;
  Platform::ManualClock clock_;
  Platform::ScopedCurrentClock useClock_{clock_};
};
INSTANTIATE_TEST_SUITE_P(Ways, MountTypeConcurrency, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "MountTable" : "Statmount"; });

TEST_P(MountTypeConcurrency, AMountIsNeverToldTheTypeOfAnotherMountMadeOrRemovedAtItsPlace) {
  constexpr int kLookers = 4;
  constexpr int kMounts = 24;
  const std::string outer = base_ / "outer";
  const std::string place = outer + "/place";
  const std::string stack = outer + "/stack";
  ASSERT_EQ(::mkdir(outer.c_str(), 0755), 0);
  std::thread churn([&] {
    // In a namespace of its own (with its lookers), so that nothing is left mounted for others; the
    // place is on a tmpfs, whatever holds the test's folder.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", outer.c_str(), "tmpfs", 0, "mode=0755") != 0 || ::mkdir(place.c_str(), 0755) != 0 ||
        ::mkdir(stack.c_str(), 0755) != 0) {
      ADD_FAILURE() << "no mount namespace of its own: " << errno;
      return;
    }
    // Users' long lines before the place's: its mounts' lines lie beyond what a look-up reads itself.
    const std::string source(4000, ' ');
    for (int i = 0; i < 20; ++i) {
      if (::mount(source.c_str(), stack.c_str(), "tmpfs", 0, "size=4k") != 0) {
        ADD_FAILURE() << errno;
        return;
      }
    }
    std::mutex lock;
    std::condition_variable looked;
    int mounted = 0;  // mounts made so far
    int lookedAt[kLookers] = {};
    bool over = false;
    std::atomic<int> told{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> lookers;
    for (int looker = 0; looker < kLookers; ++looker) {
      lookers.emplace_back([&, looker] {
        for (;;) {
          {
            std::unique_lock hold(lock);
            looked.wait(hold, [&] { return over || lookedAt[looker] < mounted; });
            if (over) return;
          }
          // Whatever is mounted now, perhaps a later mount than the one counted: the kernel tells which.
          const PathWalk::Fd folder(::open(place.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
          struct statfs system {};
          if (!folder || ::fstatfs(folder.get(), &system) != 0) {
            ADD_FAILURE() << errno;
            return;
          }
          const auto type = Files::CachedMountType(folder.get());
          if (type) {
            ++told;
            const bool right = (system.f_type == TMPFS_MAGIC && *type == "tmpfs") ||
                               (system.f_type == RAMFS_MAGIC && *type == "ramfs");
            if (!right) {
              ++wrong;
              ADD_FAILURE() << "told " << *type << " for a file system of magic " << std::hex << system.f_type;
            }
          } else if (type.error() != EAGAIN) {
            ADD_FAILURE() << type.error();
          }
          const std::lock_guard hold(lock);
          lookedAt[looker] = mounted;
          looked.notify_all();
        }
      });
    }
    for (int i = 0; i < kMounts; ++i) {
      const char* type = i % 2 == 0 ? "tmpfs" : "ramfs";
      if (::mount(type, place.c_str(), type, 0, "mode=0755") != 0) {
        ADD_FAILURE() << errno;
        break;
      }
      {
        std::unique_lock hold(lock);
        ++mounted;
        looked.notify_all();
        // Half the lookers have looked: the others look while the mount goes and the next comes.
        looked.wait(hold, [&] {
          int done = 0;
          for (const int at : lookedAt) done += at == mounted ? 1 : 0;
          return done >= kLookers / 2;
        });
      }
      EXPECT_EQ(::umount2(place.c_str(), MNT_DETACH), 0) << errno;
    }
    {
      const std::lock_guard hold(lock);
      over = true;
      looked.notify_all();
    }
    for (std::thread& looker : lookers) looker.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GE(told.load(), kMounts) << "too few types told for the check to count";
  });
  churn.join();
}

// Where the table is read, the process's table reader reads a namespace's table at most once per pause
// after its last read ended (10 ms, or twice that read's length), however often walkers ask: a user who
// keeps mounting and unmounting would otherwise keep it reading. The reader is paced here on a clock of
// the test's that only moves when told; its reads are counted, never timed.
TEST(MountTableReaderConcurrency, TheReaderReadsNoSoonerThanAPauseAfterItsLastRead) {
  constexpr std::uint64_t kPause = Platform::TicksFromMilliseconds(10);
  TempDir base;
  const std::string stack = base / "stack";
  const std::string late = base / "late";
  const std::string other = base / "other";
  for (const std::string& folder : {stack, late, other}) ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  Files::MountTypeForTests::ReadTableOnly(true);
  ASSERT_TRUE(Files::MountTypeForTests::ReaderDone(60'000)) << "the reader is still reading for an earlier test";
  Platform::ManualClock& pace = Testing::ProcessManualClock();
  Files::MountTypeForTests::PaceReader(&pace);
  // Callers wait for the reader as long as it takes.
  Platform::ManualClock callers;
  const Platform::ScopedCurrentClock useClock(callers);
  std::promise<void> changed;
  std::promise<std::expected<std::string, int>> second;
  auto secondType = second.get_future();
  std::thread looker([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ADD_FAILURE() << "no mount namespace of its own: " << errno;
      changed.set_value();
      second.set_value(std::unexpected(errno));
      return;
    }
    // Users' long lines before the mount's: its line lies beyond what a look-up reads itself.
    const std::string source(4000, ' ');
    bool mounted = true;
    for (int i = 0; i < 20 && mounted; ++i)
      mounted = ::mount(source.c_str(), stack.c_str(), "tmpfs", 0, "size=4k") == 0;
    mounted = mounted && ::mount("tmpfs", late.c_str(), "tmpfs", 0, "mode=0755") == 0;
    const PathWalk::Fd file(::open(late.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const auto first = Files::CachedMountType(file.get());
    EXPECT_TRUE(mounted && first && *first == "tmpfs") << (first ? *first : std::to_string(first.error()));
    // The table changes right after the reader's read: the next look-up asks for a read at once.
    EXPECT_EQ(::mount("tmpfs", other.c_str(), "tmpfs", 0, "mode=0755"), 0) << errno;
    changed.set_value();
    second.set_value(Files::CachedMountType(file.get()));
  });
  struct Release {  // a failed assertion still lets the look-up end and the reader go back to real time
    Platform::ManualClock& pace;
    std::thread& looker;
    ~Release() {
      pace.Advance(Platform::TicksFromSeconds(60));
      Files::MountTypeForTests::PaceReader(nullptr);
      looker.join();
      Files::MountTypeForTests::ReadTableOnly(false);
    }
  } release{pace, looker};
  changed.get_future().wait();
  const unsigned long reads = Files::MountTypeForTests::ReaderReads();
  const std::uint64_t start = pace.ContinuousTicks() + kPause;
  // The reader waits for its pause to end before it reads again: it is parked until then, not reading.
  const auto end = std::chrono::steady_clock::now() + TestSupport::kHangBound;
  for (bool paused = false; !paused;) {
    paused = pace.WaitForDeadlineFor(start, 5);
    ASSERT_EQ(Files::MountTypeForTests::ReaderReads(), reads) << "read again with no pause after its last read";
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the reader never waited for its pause";
  }
  pace.Advance(kPause - 1);
  ASSERT_TRUE(pace.WaitForDeadlineFor(start, std::chrono::milliseconds(TestSupport::kHangBound).count()))
      << "the reader did not wait again for the rest of its pause";
  EXPECT_EQ(Files::MountTypeForTests::ReaderReads(), reads) << "read before its pause ended";
  pace.Advance(1);
  ASSERT_EQ(secondType.wait_for(TestSupport::kHangBound), std::future_status::ready) << "never read after its pause";
  const auto type = secondType.get();
  EXPECT_TRUE(type && *type == "tmpfs") << (type ? *type : std::to_string(type.error()));
  EXPECT_EQ(Files::MountTypeForTests::ReaderReads(), reads + 1);
}

}  // namespace
