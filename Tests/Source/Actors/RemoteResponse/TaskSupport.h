#pragma once
// Helpers for tests that run real shells: waiting (bounded) for a child's end or for a file, and
// polling a task until a condition holds.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "Source/Actors/RemoteResponse/RTRTask.h"
#include "Tests/Support/HangBound.h"

namespace RemoteResponseTest {

// A real child must do what is waited for; a loaded machine is only slow, so the bound is the hang bound.
inline constexpr auto kBound = TestSupport::kHangBound;

// Waits, without reaping, until the child `pid` has ended.
inline bool WaitForEnd(pid_t pid) {
  siginfo_t info{};
  int looked;
  do {
    looked = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (looked < 0 && errno == EINTR);
  return looked == 0;
}

// Repeats `step` until it answers true or the bound passes; a real child is being watched, so the
// only thing to wait on is its next output.
inline bool Eventually(const std::function<bool()>& step) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (step()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Polls `task` until `done(result)`; gathers every poll's output.
struct Polled {
  std::string out, err;
  int polls = 0;
};
inline bool PollUntil(RTRTask& task, RTRResult& result, Polled& polled,
                      const std::function<bool(const RTRResult&)>& done) {
  return Eventually([&] {
    task.getCurrentStatus(result);
    polled.out += result.stdOut;
    polled.err += result.stdErr;
    ++polled.polls;
    return done(result);
  });
}

// True while a process of that id exists and has not ended (a zombie counts as ended).
inline bool ProcessAlive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

}  // namespace RemoteResponseTest
