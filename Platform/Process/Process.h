#pragma once
// Runs outside programs: posix_spawn with stdin from /dev/null and no descriptor beyond the three
// standard ones, stdout and stderr captured through pipes that are drained together (poll), the child
// in its own process group, and SIGTERM followed by SIGKILL after a grace period when it overruns its
// time or is told to stop (at once for the rest of its group when the child itself ends of the
// SIGTERM). The child is always reaped. An absolute program path goes through Platform::SystemPath
// (programs the system runs at fixed places live under the root); a bare name is looked up in PATH
// (real tools such as tar).

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Clock/Clock.h"

namespace Platform::Process {

struct Options {
  std::string workingDirectory;  // empty: the caller's
  // When not -1, the child starts in this open directory instead of workingDirectory (the caller keeps
  // it open and closes it): a directory opened once, so nothing resolves its name again at the start.
  int workingDirectoryFd = -1;
  bool captureOutput = true;  // false: the child writes to the caller's stdout and stderr
  // With captureOutput false: stdout and stderr go to /dev/null instead (a child left running whose
  // output nobody reads is then never blocked on a full pipe nor ended by SIGPIPE).
  bool discardOutput = false;
  // The child starts a session of its own (and so a group of its own): whatever ends the caller's
  // session or process group does not reach it.
  bool newSession = false;
  // With captureOutput and discardOutput false: when not -1, the child's standard output goes to this
  // descriptor instead (the caller keeps it open and closes it).
  int standardOutputFd = -1;
  // Bytes kept per stream; the rest is read and dropped (Result::outputTruncated).
  std::size_t maxCaptureBytes = 16u << 20;
  // Time allowed on the current clock before the child is terminated; kForever: no limit.
  std::uint64_t timeoutTicks = kForever;
  // Time between SIGTERM and SIGKILL, on the current clock.
  std::uint64_t graceTicks = TicksFromSeconds(5);
};

struct Result {
  int exitStatus = -1;        // when the child exited
  int terminatingSignal = 0;  // when a signal ended it
  bool timedOut = false;      // terminated because it overran Options::timeoutTicks
  bool outputTruncated = false;
  std::string standardOutput;
  std::string standardError;

  bool Exited() const { return terminatingSignal == 0; }
  bool Succeeded() const { return terminatingSignal == 0 && exitStatus == 0; }
};

// Why a child could not be run to a known end.
struct ProcessError {
  enum class Stage : std::uint8_t {
    spawn,  // the program could not be started
    wait,   // it was started, but waitpid could not give back its end (for example ECHILD when SIGCHLD is
            // ignored and the kernel reaped it): how it ended is unknown, so this is never a success
  };
  Stage stage = Stage::spawn;
  int error = 0;  // errno value
  std::string message;
};

// A running child. Wait drains its output and reaps it; Terminate (from any thread) asks a Wait in
// progress, or the next one, to end it with SIGTERM and then SIGKILL. Destroying a child that was not
// waited for terminates and reaps it.
class Child {
 public:
  static std::expected<std::unique_ptr<Child>, ProcessError> Spawn(const std::vector<std::string>& argv,
                                                                   const Options& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }

  enum class Stream : std::uint8_t { output, error };
  // What the child's captured stream holds now, at most `maxBytes`, without waiting (a zero-time-out
  // poll, then reads until the pipe is empty). `drained` is set when nothing was left behind (the pipe
  // was emptied or has ended). Empty once Wait has run or the stream ended.
  std::string ReadAvailable(Stream stream, std::size_t maxBytes, bool* drained = nullptr);
  // True until the child has ended; it is not reaped by this (Wait does).
  bool Running() const;
  // Leaves the child running and hands it to a background reaper, which waits for its end.
  static void Detach(std::unique_ptr<Child> child);

  // Blocks until the child ended and is reaped; a second call returns the same outcome. A child whose
  // end waitpid cannot give back is a ProcessError of stage wait.
  std::expected<Result, ProcessError> Wait();
  void Terminate();

 private:
  Child() = default;
  void Signal(int signo);

  Options options_;
  // Only a started child has a pid; until then there is nothing to signal or reap (a pid of -1 or 0
  // given to kill or waitpid would reach every process the caller may signal, or any child).
  pid_t pid_ = -1;
  int pidFd_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int wakeFd_ = -1;
  bool reaped_ = true;
  std::expected<Result, ProcessError> outcome_;
  std::atomic<bool> terminateRequested_{false};
};

// Spawns `argv` and waits for it.
std::expected<Result, ProcessError> Run(const std::vector<std::string>& argv, const Options& options = {});

}  // namespace Platform::Process
