#include "Source/Core/Files/Execute.h"

#include "Platform/Clock/Clock.h"
#include "Tests/Source/Core/Files/TempDir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include "Tests/Support/HangBound.h"

namespace {

std::size_t RunCount(const std::string& counter) {
  std::ifstream in(counter);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// A shell command that records each run in `counter` and exits with `code`.
std::string Script(const std::string& counter, int code) {
  return "echo run >> '" + counter + "'; exit " + std::to_string(code);
}

TEST(ExecuteConcurrency, FailingProgramRunsEveryAttemptWithOnePausePerRetry) {
  TempDir dir;
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock installed(clock);
  std::string counter = dir / "runs";
  std::string script = Script(counter, 1);
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  const std::uint64_t start = clock.ContinuousTicks();
  auto result = std::async(std::launch::async, [&] { return Execute(3, 0, argv); });

  for (int pause = 1; pause <= 2; ++pause) {
    ASSERT_TRUE(clock.WaitForWaitersFor(1, 30'000)) << "pause " << pause << " never came";
    EXPECT_EQ(RunCount(counter), static_cast<std::size_t>(pause));
    clock.Advance(Platform::TicksFromSeconds(1));
  }
  ASSERT_EQ(result.wait_for(TestSupport::kHangBound), std::future_status::ready);
  EXPECT_EQ(result.get(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(RunCount(counter), 3u);
  EXPECT_EQ(clock.ContinuousTicks() - start, Platform::TicksFromSeconds(2));
}

TEST(ExecuteConcurrency, SpawnFailuresRetryWithoutPausing) {
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock installed(clock);
  const char* argv[] = {"/nonexistent/program", nullptr};
  auto result = std::async(std::launch::async, [&] { return Execute(3, 0, argv); });
  // Any pause would park on the manual clock, which nobody advances.
  ASSERT_EQ(result.wait_for(TestSupport::kHangBound), std::future_status::ready);
  EXPECT_EQ(result.get(), STATUS_UNSUCCESSFUL);
}

// A program that never ends is terminated once it overruns its time, the default one included, and
// the attempt counts as failed.
TEST(ExecuteConcurrency, HangingProgramIsTerminatedAfterItsTimeOut) {
  for (const std::uint64_t timeout : {Platform::TicksFromSeconds(10), QV_EXECUTE_DEFAULT_TIMEOUT}) {
    SCOPED_TRACE(timeout);
    TempDir dir;
    Platform::ManualClock clock;
    Platform::ScopedCurrentClock installed(clock);
    std::string counter = dir / "runs";
    std::string script = "echo run >> '" + counter + "'; exec sleep 60";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    auto result = std::async(std::launch::async, [&] {
      return timeout == QV_EXECUTE_DEFAULT_TIMEOUT ? Execute(1, 0, argv) : Execute(1, 0, argv, timeout);
    });
    const auto deadline = std::chrono::steady_clock::now() + TestSupport::kHangBound;
    while (RunCount(counter) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(RunCount(counter), 1u);
    clock.Advance(timeout - 1);
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);  // not before it
    // The wait polls the manual clock in slices: keep time moving until it sees the time-out. (When
    // exactly the wait took its start time is not known here, so only the lower bound is exact; an
    // unbounded default would never end.)
    while (result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      clock.Advance(Platform::TicksFromSeconds(1));
    }
    ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(result.get(), STATUS_UNSUCCESSFUL);
  }
}

TEST(ExecuteTest, ExpectedCodeAndRefusal) {
  TempDir dir;
  Platform::ManualClock clock;  // nothing here may pause
  Platform::ScopedCurrentClock installed(clock);
  struct Case {
    int attempts, expected, exitCode;
    NTSTATUS status;
    std::size_t runs;
  } cases[] = {
      {3, 0, 0, STATUS_SUCCESS, 1},        {3, 4, 4, STATUS_SUCCESS, 1},
      {3, 0, 27, STATUS_ACCESS_DENIED, 1},  // refused: no further attempt
      {1, 0, 1, STATUS_UNSUCCESSFUL, 1},   {0, 0, 0, STATUS_UNSUCCESSFUL, 0},
      {-1, 0, 0, STATUS_UNSUCCESSFUL, 0},
  };
  int index = 0;
  for (const Case& c : cases) {
    std::string counter = dir / ("runs" + std::to_string(index++));
    std::string script = Script(counter, c.exitCode);
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    EXPECT_EQ(Execute(c.attempts, c.expected, argv), c.status) << c.exitCode;
    EXPECT_EQ(RunCount(counter), c.runs) << c.exitCode;
  }
  const char* empty[] = {nullptr};
  EXPECT_EQ(Execute(1, 0, empty), STATUS_INVALID_PARAMETER);
}

// With SIGCHLD ignored waitpid cannot give the child back: its exit code is unknown, so even a child
// that exits with the expected code is not a success. Run in a child process of the test, whose SIGCHLD
// disposition may be changed.
TEST(ExecuteDeathTest, ChildThatCannotBeWaitedForIsNotASuccess) {
  TempDir dir;
  std::string counter = dir / "runs";
  std::string script = Script(counter, 0);
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  EXPECT_EXIT(
      {
        signal(SIGCHLD, SIG_IGN);
        alarm(30);  // a pause on the manual clock would never end: fail instead of hanging
        // Retried at once, without the pause that follows a run that ended badly.
        Platform::ManualClock clock;
        Platform::ScopedCurrentClock installed(clock);
        std::_Exit(Execute(2, 0, argv) == STATUS_UNSUCCESSFUL && RunCount(counter) == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
