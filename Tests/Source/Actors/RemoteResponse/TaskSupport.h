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

// Waits, without reaping, until the child `pid` has ended.
inline bool WaitForEnd(pid_t pid) {
  siginfo_t info{};
  int looked;
  do {
    looked = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (looked < 0 && errno == EINTR);
  return looked == 0;
}

// A real child must do what is waited for, and its next output is all there is to wait on: it is
// polled up to the hang bound, as a loaded machine is only slow.
using TestSupport::Eventually;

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
