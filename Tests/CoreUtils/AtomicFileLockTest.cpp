// The lock on the fixed temporary of an atomic write, attacked by a local user who holds locks on
// temporaries they can open, and held by a root writer that hangs.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CoreUtils/QVMAtomicFile.h"
#include "CoreUtils/QVMLockWithin.h"
#include "Platform/Clock/Clock.h"
#include "Tests/Platform/Root/TemporaryRoot.h"
#include "Tests/Support/LockWaitBound.h"
#include "Tests/Support/UserLockHolder.h"

namespace {

namespace fs = std::filesystem;

class AtomicFileLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of root's that every user may look into, as root's files' folders are.
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    ASSERT_TRUE(QVMWriteFileAtomically(path, old));
  }
  std::vector<unsigned char> Content() const { return QVMReadWholeFile(path).value_or(std::vector<unsigned char>{}); }
  mode_t Mode(const std::string& file) const {
    struct stat info {};
    EXPECT_EQ(::lstat(file.c_str(), &info), 0) << file;
    return info.st_mode & 07777;
  }

  TemporaryRoot root;
  std::string path = root / "profile.plist";
  std::string temporary = QVMTemporaryPathOf(path);
  std::vector<unsigned char> old = {'o', 'l', 'd'};
  std::vector<unsigned char> written = {'n', 'e', 'w'};
};

// A temporary a writer killed midway left open to others (an earlier version made them 0644), or one
// another owner made, is the user's to lock: it is taken away unlocked, never waited for, and the
// write completes at once. A user cannot open a temporary of this code while it is written.
TEST_F(AtomicFileLocks, AUsersLockOnATemporaryHoldsNoWrite) {
  struct Case {
    std::string name;
    mode_t mode;
    uid_t owner;
  };
  const Case cases[] = {{"left with mode 0644", 0644, 0}, {"another owner's", 0600, UserLockHolder::kUser}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(temporary) << "left";
    ASSERT_EQ(::chown(temporary.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(temporary.c_str(), c.mode), 0);
    UserLockHolder user(temporary);
    ASSERT_TRUE(user.held()) << user.error();

    std::expected<void, int> result;
    EndsPromptly([&] { result = QVMWriteFileAtomically(path, written); }, [&] { user.Kill(); },
                 "a write while a user holds its temporary");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(Content(), written);
    EXPECT_EQ(Mode(path), 0644u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
    ASSERT_TRUE(QVMWriteFileAtomically(path, old));
  }

  const auto fd = QVMOpenLockedTemporary(temporary, 0644);
  ASSERT_TRUE(fd) << fd.error();
  EXPECT_EQ(Mode(temporary), 0600u) << "the mode given applies once the file is in place";
  UserLockHolder user(temporary);
  EXPECT_FALSE(user.held());
  EXPECT_EQ(user.error(), EACCES);
  ::unlink(temporary.c_str());
  ::close(*fd);
}

// A root writer that hangs holding the temporary holds another writer for the bound only: that write
// fails with EWOULDBLOCK and leaves the file as it was.
TEST_F(AtomicFileLocks, ARootHolderOfTheTemporaryHoldsAWriteOnlyForTheBound) {
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock useClock(clock);
  const auto holder = QVMOpenLockedTemporary(temporary, 0600);
  ASSERT_TRUE(holder) << holder.error();

  std::expected<void, int> result;
  std::thread writer([&] { result = QVMWriteFileAtomically(path, written); });
  const bool waits = RunsOutTheBound(
      clock, kQVMLockWait,
      [&] {
        ::unlink(temporary.c_str());
        ::close(*holder);
      },
      "the write");
  writer.join();
  ASSERT_TRUE(waits);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), EWOULDBLOCK);
  EXPECT_EQ(Content(), old);

  ::unlink(temporary.c_str());
  ::close(*holder);
  ASSERT_TRUE(QVMWriteFileAtomically(path, written));
  EXPECT_EQ(Content(), written);
}

}  // namespace
