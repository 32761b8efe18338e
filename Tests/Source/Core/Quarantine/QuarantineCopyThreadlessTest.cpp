// The copy where its threads cannot be started (a child process under a user with no thread left
// under its process limit): the caller reads and writes every piece itself, in the same order and
// with the same details, with no thread or only the reader started.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "Source/Core/Quarantine/QuarantineCodes.h"
#include "Source/Core/Quarantine/QuarantineCopy.h"
#include "Tests/Source/Core/Files/TempDir.h"
#include "Tests/Source/Core/Quarantine/QuarantineFixture.h"

namespace {

using namespace QuarantineDetail;
using QuarantineTest::ReadAll;

constexpr std::size_t kPiece = QuarantineCopier::kSlotBytes;
constexpr uid_t kUnusedUser = 54321;  // no other process runs as it, so the limit counts only ours
constexpr std::uint16_t kNotWritten = 0xB1, kWrittenShort = 0xB2;

// The unused user is one for the whole machine: test processes that run at the same time (another
// checkout's run of this test) take turns with it, or the processes of one count against the other's
// limit. The lock file stays, so that every process locks the same one.
class UnusedUserTurn {
 public:
  UnusedUserTurn() {
    const std::string path =
        std::filesystem::temp_directory_path() / ("qv-user-" + std::to_string(kUnusedUser) + ".lock");
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0) << path;
    if (fd_ >= 0) EXPECT_EQ(flock(fd_, LOCK_EX), 0);
  }
  ~UnusedUserTurn() {
    if (fd_ >= 0) close(fd_);
  }
  UnusedUserTurn(const UnusedUserTurn&) = delete;
  UnusedUserTurn& operator=(const UnusedUserTurn&) = delete;

 private:
  int fd_ = -1;
};

void* WaitOnPipe(void* argument) {
  char byte = 0;
  (void)read(*static_cast<int*>(argument), &byte, 1);
  return nullptr;
}

// In a child: limits the user's processes to `tasks` (this one and tasks - 1 threads), becomes the
// unused user, checks that exactly tasks - 1 more threads can start, then copies and exits with 0 on
// the expected outcome, another code otherwise.
[[noreturn]] void CopyLimited(int tasks, int source, int target, std::uint64_t size, rlim_t fileLimit, NTSTATUS status,
                              std::uint16_t detail) {
  alarm(30);  // a copy waiting for a thread that never started ends the child instead of the suite
  const rlimit processes{static_cast<rlim_t>(tasks), static_cast<rlim_t>(tasks)};
  if (setrlimit(RLIMIT_NPROC, &processes) != 0 || setgid(kUnusedUser) != 0 || setuid(kUnusedUser) != 0) _exit(10);
  int gate[2];
  if (pipe(gate) != 0) _exit(11);
  pthread_t threads[2];
  int started = 0;
  while (started < 2 && pthread_create(&threads[started], nullptr, &WaitOnPipe, &gate[0]) == 0) ++started;
  close(gate[1]);
  for (int i = 0; i < started; ++i) pthread_join(threads[i], nullptr);
  if (started != tasks - 1) _exit(12);
  signal(SIGXFSZ, SIG_IGN);
  const rlimit file{fileLimit, fileLimit};
  if (setrlimit(RLIMIT_FSIZE, &file) != 0) _exit(13);
  QuarantineCopier copier;
  std::uint16_t got = 0;
  const NTSTATUS result = copier.Copy(source, target, size, kNotWritten, kWrittenShort, &got);
  _exit(result == status && (status == STATUS_SUCCESS || got == detail) ? 0 : 14);
}

TEST(QuarantineCopyWithoutThreads, TheCallerDoesTheWorkOfEveryThreadThatCannotStart) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to switch to an unused user";
  const UnusedUserTurn turn;
  TempDir dir;
  const std::size_t size = 3 * kPiece + 1;
  std::string content(size, '\0');
  std::mt19937 random(5);
  for (char& c : content) c = static_cast<char>(random());
  const std::string original = dir.Write("original", content);
  std::string expected = content;
  for (char& c : expected) c = static_cast<char>(c ^ kQuarantineXorKey);
  struct Case {
    int tasks;  // 1: no thread starts; 2: the reader starts, the write-back thread does not
    rlim_t fileLimit;
    NTSTATUS status;
    std::uint16_t detail;
  };
  const Case cases[] = {
      {1, RLIM_INFINITY, STATUS_SUCCESS, 0},
      {2, RLIM_INFINITY, STATUS_SUCCESS, 0},
      {1, 3 * kQuarantineChunkSize, STATUS_UNSUCCESSFUL, kNotWritten},
      {2, kPiece + 100, STATUS_QV_END_OF_FILE, kWrittenShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tasks << " tasks, file limit " << c.fileLimit);
    const std::string copy = dir / "copy";
    const int source = open(original.c_str(), O_RDONLY | O_CLOEXEC);
    const int target = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(source, 0);
    ASSERT_GE(target, 0);
    const pid_t pid = fork();
    if (pid == 0) CopyLimited(c.tasks, source, target, size, c.fileLimit, c.status, c.detail);
    close(source);
    close(target);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "the copy did not end: " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10-13: the limits could not be set; 14: the copy's outcome differs";
    if (c.status == STATUS_SUCCESS) EXPECT_TRUE(ReadAll(copy) == expected) << "the copied bytes differ";
  }
}

}  // namespace
