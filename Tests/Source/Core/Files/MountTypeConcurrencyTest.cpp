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
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Clock/Clock.h"
#include "Source/Core/Files/PathWalk.h"
#include "Tests/Source/Core/Files/TempDir.h"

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

}  // namespace
