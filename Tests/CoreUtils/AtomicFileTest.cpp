#include "CoreUtils/QVMAtomicFile.h"
#include "Tests/Platform/Root/TemporaryRoot.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Names(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A fresh directory on the memory file system where one is mounted, else under the system temporary
// folder; removed at the end. A kill waits for the killed writer's flush to finish, and a flush to a
// disk that other work keeps busy can take seconds: in memory it costs nothing. A process killed
// mid-write leaves the same names and bytes behind on either.
class MemoryDirectory {
 public:
  MemoryDirectory() {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "qvatomic-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~MemoryDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  MemoryDirectory(const MemoryDirectory&) = delete;
  MemoryDirectory& operator=(const MemoryDirectory&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Writers killed at every stage of a write leave at most the one fixed temporary, which the next write
// takes over, and the file itself is always one whole version.
TEST(AtomicFile, KilledWritersLeaveNoTemporaryFileBehind) {
  MemoryDirectory memory;
  const fs::path directory = memory.path() / "store";
  fs::create_directories(directory);
  const std::string path = directory / "simplestore.plist";
  const std::vector<unsigned char> versions[] = {std::vector<unsigned char>(256 * 1024, 'a'),
                                                 std::vector<unsigned char>(300 * 1024, 'b')};
  constexpr int kKills = 60;
  for (int round = 0; round < kKills; ++round) {
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(started[0]);
      const char ready = 1;
      (void)!::write(started[1], &ready, 1);
      for (unsigned n = 0;; ++n) (void)QVMWriteFileAtomically(path, versions[n % 2]);
    }
    ::close(started[1]);
    char ready = 0;
    ASSERT_EQ(::read(started[0], &ready, 1), 1);
    ::close(started[0]);
    // A different point of the write loop each round. A short sleep, not a spin of yields: on a loaded
    // machine each yield hands the writer a whole time slice, and the rounds took minutes.
    std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 20)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    const std::vector<std::string> names = Names(directory);
    EXPECT_LE(names.size(), 2u) << "round " << round;
    for (const std::string& name : names) {
      EXPECT_TRUE(name == "simplestore.plist" || name == "simplestore.plist.tmp") << name;
    }
    if (fs::exists(path)) {
      const auto bytes = QVMReadWholeFile(path);
      ASSERT_TRUE(bytes);
      EXPECT_TRUE(*bytes == versions[0] || *bytes == versions[1]) << "round " << round << ": torn file";
    }
    if (HasFailure()) break;
  }
  const std::vector<unsigned char> last = {'d', 'o', 'n', 'e'};
  ASSERT_TRUE(QVMWriteFileAtomically(path, last));
  EXPECT_EQ(Names(directory), std::vector<std::string>{"simplestore.plist"});
  EXPECT_EQ(QVMReadWholeFile(path).value(), last);
}

// A failed write removes its temporary and leaves the old file as it was.
TEST(AtomicFile, FailedWriteLeavesTheOldFileAndNoTemporary) {
  TemporaryRoot root;
  const fs::path directory = root / "store";
  fs::create_directories(directory);
  const std::string path = directory / "profile.plist";
  const std::vector<unsigned char> old = {'o', 'l', 'd'};
  ASSERT_TRUE(QVMWriteFileAtomically(path, old));
  // A directory where the file should be: the rename fails.
  const std::string blocked = directory / "blocked";
  fs::create_directories(fs::path(blocked) / "inside");
  const auto result = QVMWriteFileAtomically(blocked, old);
  ASSERT_FALSE(result);
  EXPECT_EQ(Names(directory), (std::vector<std::string>{"blocked", "profile.plist"}));
  EXPECT_EQ(QVMReadWholeFile(path).value(), old);
}

// What stands at the temporary's name and is not a writer's own temporary (a name linked to another
// file, a symbolic link, a FIFO) is taken away, never written through: the other file keeps its content
// and mode, nothing blocks, and the write goes ahead.
TEST(AtomicFile, ForeignObjectsAtTheTemporaryNameAreNotWrittenThrough) {
  enum class Foreign { hardLink, symbolicLink, fifo };
  for (const Foreign foreign : {Foreign::hardLink, Foreign::symbolicLink, Foreign::fifo}) {
    SCOPED_TRACE(static_cast<int>(foreign));
    TemporaryRoot root;
    const fs::path directory = root / "store";
    fs::create_directories(directory);
    const std::string path = directory / "simplestore.plist";
    const std::string other = directory / "other";
    const std::vector<unsigned char> precious = {'k', 'e', 'e', 'p'};
    ASSERT_TRUE(QVMWriteFileAtomically(other, precious));
    ASSERT_EQ(::chmod(other.c_str(), 0600), 0);
    const std::string temporary = QVMTemporaryPathOf(path);
    switch (foreign) {
      case Foreign::hardLink:
        ASSERT_EQ(::link(other.c_str(), temporary.c_str()), 0);
        break;
      case Foreign::symbolicLink:
        ASSERT_EQ(::symlink(other.c_str(), temporary.c_str()), 0);
        break;
      case Foreign::fifo:
        ASSERT_EQ(::mkfifo(temporary.c_str(), 0644), 0);  // opening it for writing would wait for a reader
        break;
    }
    const std::vector<unsigned char> written = {'n', 'e', 'w'};
    ASSERT_TRUE(QVMWriteFileAtomically(path, written));
    EXPECT_EQ(QVMReadWholeFile(path).value(), written);
    EXPECT_EQ(QVMReadWholeFile(other).value(), precious);
    struct stat info {};
    ASSERT_EQ(::stat(other.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(Names(directory), (std::vector<std::string>{"other", "simplestore.plist"}));
  }
}

}  // namespace
