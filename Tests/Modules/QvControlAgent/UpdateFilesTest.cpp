// The update's file operations against what an update or a full disk may bring: a FIFO where a file
// is read, and a write that the disk cuts short.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Modules/QvControlAgent/Update/UpdateFiles.h"
#include "Tests/Platform/Root/TemporaryRoot.h"

namespace QvControlAgent {
namespace {

namespace fs = std::filesystem;

// Runs `body` in a child process and gives its exit status; -1 when it did not end within minutes (a
// hang: it is then killed) or was ended by a signal.
int InChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  if (pid < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    ::usleep(20'000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class UpdateFilesTest : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_ / "Library/QV"); }
  TemporaryRoot root_;
};

TEST_F(UpdateFilesTest, AFifoOrFolderIsRefusedAtOnceWhereAFileIsReadOrCopied) {
  ASSERT_EQ(::mkfifo((root_ / "Library/QV/loader.config").c_str(), 0600), 0);
  fs::create_directories(root_ / "Library/QV/folder");
  for (const char* path : {"/Library/QV/loader.config", "/Library/QV/folder"}) {
    SCOPED_TRACE(path);
    const std::string source = path;
    EXPECT_EQ(InChild([&] { return UpdateFiles::read(source).has_value() ? 1 : 0; }), 0);
    EXPECT_EQ(InChild([&] { return UpdateFiles::copyReplacing(source, "/Library/QV/copy").has_value() ? 1 : 0; }), 0);
    EXPECT_FALSE(fs::exists(root_ / "Library/QV/copy"));
  }
}

// The disk fills while the file is written (a file-size limit below the new contents stands for it):
// the write fails and the old contents stay whole, with no temporary left beside them.
TEST_F(UpdateFilesTest, AWriteThatTheDiskCutsShortLeavesTheOldFileWhole) {
  const std::string previous = "/Library/QV/ECB6.module";
  std::ofstream(root_ / "Library/QV/oldloader.config", std::ios::binary) << previous;
  const std::vector<std::uint8_t> longer(4096, 'x');
  const int status = InChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{10, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    return UpdateFiles::write("/Library/QV/oldloader.config", longer).has_value() ? 1 : 0;
  });
  EXPECT_EQ(status, 0) << "the cut-short write was not reported";
  EXPECT_EQ(Contents(root_ / "Library/QV/oldloader.config"), previous);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_ / "Library/QV")) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"oldloader.config"});

  ASSERT_TRUE(UpdateFiles::write("/Library/QV/oldloader.config", longer).has_value());
  EXPECT_EQ(Contents(root_ / "Library/QV/oldloader.config"), std::string(longer.begin(), longer.end()));
}

}  // namespace
}  // namespace QvControlAgent
