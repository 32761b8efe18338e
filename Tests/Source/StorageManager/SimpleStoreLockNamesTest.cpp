// Names of root's store lock file made elsewhere. A hard link is a second name of the same file, with
// the same owner and mode: no one who could not open the lock file can open it through the link. Such
// names are made by backups and snapshots that copy folders as hard links, and, where the kernel does
// not protect hard links (fs.protected_hardlinks=0), by any local user on the same file system.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "CoreUtils/QVMLockWithin.h"
#include "Platform/Clock/Clock.h"
#include "Source/StorageManager/SimpleStore.h"
#include "Source/utils/Paths.h"
#include "Tests/Platform/Root/TemporaryRoot.h"
#include "Tests/Support/LockWaitBound.h"
#include "Tests/Support/UserLockHolder.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Root's lock file with a second name elsewhere still serves every set and still keeps writers apart:
// no one can open it by either name but root, so the second name gives no one a lock to hold.
TEST(SimpleStoreLockNames, ASecondNameOfRootsLockFileFailsNoSet) {
  TemporaryRoot root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  const std::string path = Paths::usermodeSimpleStore();
  const std::string lockPath = path + ".rootlock";
  const std::string second = root / "snapshot-of-the-lock";
  auto store = SimpleStore::initAt(path);
  ASSERT_TRUE(store->setData(Bytes("before"), "groupingTags"));
  ASSERT_EQ(::link(lockPath.c_str(), second.c_str()), 0);

  auto set = store->setData(Bytes("after"), "groupingTags");
  ASSERT_TRUE(set) << set.error().description();
  EXPECT_EQ(store->getDataFor("groupingTags"), Bytes("after"));
  for (const std::string& name : {lockPath, second}) {
    UserLockHolder user(name);
    EXPECT_FALSE(user.held()) << name;
    EXPECT_EQ(user.error(), EACCES) << name;
  }

  // The lock taken through the other name is the same lock: a set waits for it, within the bound.
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock useClock(clock);
  const int holder = ::open(second.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  std::expected<void, NSError> held;
  std::thread setter([&] { held = store->setData(Bytes("while held"), "groupingTags"); });
  const bool waited = RunsOutTheBound(
      clock, kQVMLockWait, [&] { ::close(holder); }, "a set beside the held lock");
  setter.join();
  ::close(holder);
  EXPECT_TRUE(waited);
  EXPECT_FALSE(held);
  EXPECT_EQ(store->getDataFor("groupingTags"), Bytes("after"));
}

}  // namespace
