// The store's lock between root's programs, attacked by a local user who holds locks on what they can
// open beside the store, and held by a root program that hangs.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "CoreUtils/QVMAtomicFile.h"
#include "CoreUtils/QVMLockWithin.h"
#include "CoreUtils/QVMLogging.h"
#include "Platform/Clock/Clock.h"
#include "Source/StorageManager/SimpleStore.h"
#include "Source/utils/Paths.h"
#include "Tests/CoreUtils/LoggingTestSupport.h"
#include "Tests/Platform/Root/TemporaryRoot.h"
#include "Tests/Support/LockWaitBound.h"
#include "Tests/Support/UserLockHolder.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

class SimpleStoreLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The install folder as on a host: root's, and open to every user for looking things up.
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_EQ(::chmod((root / "Library").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(fs::path(path).parent_path().c_str(), 0755), 0);
  }
  // A file as an earlier version left it: mode 0644, owned by root.
  static void PlantLooseFile(const std::string& file) {
    std::ofstream(file, std::ios::binary) << "";
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  }
  std::string ReadStore() const {
    auto bytes = QVMReadWholeFile(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<missing>";
  }

  TemporaryRoot root;
  std::string path = Paths::usermodeSimpleStore();
  std::string lockPath = path + ".rootlock";
};

// Whatever a local user can open beside the store and lock (the lock file and the temporary that
// earlier versions left readable to everyone, descriptors opened on them before they were made root's
// own, the store and its folder) holds no set: each completes at once, and the user cannot even open
// the lock file root's programs use now.
TEST_F(SimpleStoreLocks, ALocalUsersLockOnAnythingBesideTheStoreHoldsNoSet) {
  struct Case {
    std::string name;
    std::string held;
    std::function<void()> plant;           // before the user opens it
    std::function<void()> afterOpen = {};  // after the user holds it
  };
  const std::string oldLock = path + ".lock";
  const std::string temporary = QVMTemporaryPathOf(path);
  const Case cases[] = {
      {"the lock file of an earlier version", oldLock, [&] { PlantLooseFile(oldLock); }},
      {"a descriptor opened before the lock file was made root's own", oldLock, [&] { PlantLooseFile(oldLock); },
       [&] { ASSERT_EQ(::chmod(oldLock.c_str(), 0600), 0); }},
      {"the temporary of a writer killed midway", temporary, [&] { PlantLooseFile(temporary); }},
      {"the store", path, [] {}},
      {"the install folder", fs::path(path).parent_path(), [] {}},
  };
  auto store = SimpleStore::initAt(path);
  int value = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store->setData(Bytes("before"), "groupingTags"));
    c.plant();
    UserLockHolder user(c.held);
    ASSERT_TRUE(user.held()) << "the user could not lock " << c.held << ": " << user.error();
    if (c.afterOpen) c.afterOpen();

    const auto wanted = Bytes(std::to_string(++value));
    std::expected<void, NSError> set;
    EndsPromptly([&] { set = store->setData(wanted, "groupingTags"); }, [&] { user.Kill(); },
                 "a set while a user holds " + c.name);
    ASSERT_TRUE(set) << set.error().description();
    EXPECT_EQ(store->getDataFor("groupingTags"), wanted);
  }
  struct stat info {};
  ASSERT_EQ(::lstat(lockPath.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  UserLockHolder user(lockPath);
  EXPECT_FALSE(user.held());
  EXPECT_EQ(user.error(), EACCES);
}

// A lock file others could hold (another owner's, one with a looser mode) is
// neither locked nor waited for nor removed: the set fails at once, names the file and why in its
// error and in a logged error, and the store stays as it was.
TEST_F(SimpleStoreLocks, ALockFileOthersCouldHoldIsRefusedAtOnce) {
  struct Case {
    std::string name;
    std::function<void()> plant;
    bool userHoldsIt;
    std::string why;
  };
  const Case cases[] = {
      {"mode 0644", [&] { PlantLooseFile(lockPath); }, true, "(owner 0, mode 0644)"},
      {"another owner's",
       [&] {
         PlantLooseFile(lockPath);
         ASSERT_EQ(::chown(lockPath.c_str(), UserLockHolder::kUser, UserLockHolder::kUser), 0);
         ASSERT_EQ(::chmod(lockPath.c_str(), 0600), 0);
       },
       true, "(owner 65534, mode 0600)"},
  };
  auto store = SimpleStore::initAt(path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(lockPath);
    ASSERT_TRUE(store->setData(Bytes("kept"), "groupingTags"));
    fs::remove(lockPath);
    c.plant();
    const std::string before = ReadStore();
    std::optional<UserLockHolder> user;
    if (c.userHoldsIt) {
      user.emplace(lockPath);
      ASSERT_TRUE(user->held()) << user->error();
    }

    auto sink = std::make_shared<RecordingLogger>();
    QVMLogging::addLogger(sink);
    std::expected<void, NSError> set;
    EndsPromptly([&] { set = store->setData(Bytes("new"), "groupingTags"); }, [&] { user.reset(); },
                 "a set beside a lock file others could hold");
    QVMLogging::removeLogger(sink);
    QVMLogging::flush();

    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().domain, NSCocoaErrorDomain);
    EXPECT_EQ(set.error().code, SimpleStore::kFileWriteNoPermissionError);
    EXPECT_EQ(set.error().userInfo[NSFilePathErrorKey], lockPath);
    EXPECT_EQ(set.error().localizedDescription(), lockPath + ": others could hold it " + c.why);
    EXPECT_EQ(sink->Texts(), std::vector<std::string>{"Cannot use the store lock file " + lockPath +
                                                      ": others could hold it " + c.why});
    EXPECT_EQ(ReadStore(), before);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lockPath)));
  }
}

// A root program that hangs holding the lock holds a set for the bound only: it fails with the lock's
// path and a logged error, the store as it was, and the next set after the holder lets go succeeds.
TEST_F(SimpleStoreLocks, ARootHolderOfTheLockHoldsASetOnlyForTheBound) {
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock useClock(clock);
  auto store = SimpleStore::initAt(path);
  ASSERT_TRUE(store->setData(Bytes("kept"), "groupingTags"));
  const std::string before = ReadStore();
  const int holder = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  auto sink = std::make_shared<RecordingLogger>();
  QVMLogging::addLogger(sink);
  std::expected<void, NSError> set;
  std::thread setter([&] { set = store->setData(Bytes("new"), "groupingTags"); });
  const bool waits = RunsOutTheBound(
      clock, kQVMLockWait, [&] { ::close(holder); }, "the set");
  setter.join();
  QVMLogging::removeLogger(sink);
  QVMLogging::flush();
  ASSERT_TRUE(waits);

  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().domain, NSCocoaErrorDomain);
  EXPECT_EQ(set.error().userInfo[NSFilePathErrorKey], lockPath);
  const std::string why = "still held by another writer after 5 s; the set is given up";
  EXPECT_EQ(set.error().localizedDescription(), lockPath + ": " + why);
  EXPECT_EQ(sink->Texts(), std::vector<std::string>{"Cannot take the store lock " + lockPath + ": " + why});
  EXPECT_EQ(ReadStore(), before);

  ::close(holder);
  ASSERT_TRUE(store->setData(Bytes("new"), "groupingTags"));
  EXPECT_EQ(store->getDataFor("groupingTags"), Bytes("new"));
}

}  // namespace
