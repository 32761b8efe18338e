#pragma once
// Runs one remote-response command under the Z shell and polls it without blocking:
//   /bin/zsh -c <command, CR LF turned into LF> /bin/zsh <args...>
// so the shell runs the command text with "/bin/zsh" as $0 and args as $1, $2, ... The child starts in
// the given working directory (opened once, see PathWalk.h), in a process group of its own,
// with stdin from /dev/null and its standard output and error on pipes (or, for a command nobody
// reads, on /dev/null).
//
// Used by one thread at a time (the remote-response actor's serial queue).

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Clock/Clock.h"
#include "Platform/Process/Process.h"
#include "Source/Actors/RemoteResponse/RTRResult.h"
#include "Source/Actors/RemoteResponse/Utf8Stream.h"

class RTRTask {
 public:
  enum class Output : std::uint8_t {
    piped,      // read by getCurrentStatus
    discarded,  // to /dev/null: the child may outlive the task without blocking or meeting SIGPIPE
  };
  // Bytes taken from each pipe in one poll. What is left waits in the pipe for the next poll (the child
  // waits with it), so no output is lost, and one poll's text of both pipes always fits one response
  // event (a packaged event holds at most 64 KiB, texts travel as UTF-16).
  static constexpr std::size_t kMaxReadBytes = 15 * 1024;
  // A poll that completes the result read at most this many characters of standard output.
  static constexpr std::int64_t kMaxCompletingCharacters = 4095;
  // Between SIGTERM to the command's process group and SIGKILL.
  static constexpr std::uint64_t kDefaultGraceTicks = Platform::TicksFromSeconds(5);

  // Builds the child; nothing runs until run().
  RTRTask(std::string directory, std::string command, std::vector<std::string> args, Output output = Output::piped,
          std::uint64_t graceTicks = kDefaultGraceTicks);
  ~RTRTask();
  RTRTask(const RTRTask&) = delete;
  RTRTask& operator=(const RTRTask&) = delete;

  // Starts the child; the launch error otherwise (a missing working directory, no shell, no resources).
  std::expected<void, Platform::Process::ProcessError> run();
  // One poll: this poll's output of both pipes, the idle count and the character total; once the child
  // has ended and this poll's standard output was short (and nothing is left in the pipes), the result
  // is complete with the exit status. Never blocks.
  void getCurrentStatus(RTRResult& result);

  bool isRunning() const;
  // Ends a running child: SIGTERM to its process group, SIGKILL to the group after the grace time, and
  // waits for it. Output it left in the pipes is kept for the next poll. Returns the exit status.
  std::int32_t terminate();
  // Ends a running child at once: SIGKILL to its process group (a stop is not held up for the grace
  // time), and waits for it. Output it left in the pipes is kept for the next poll.
  std::int32_t kill();
  // Leaves the child running, reaped in the background when it ends (a command nobody waits for).
  void detach();

  pid_t pid() const;
  const std::vector<std::string>& arguments() const { return arguments_; }
  const std::string& directory() const { return directory_; }

 private:
  std::int32_t Reap();
  std::string ReadPipe(Platform::Process::Child::Stream stream, Utf8Stream& decoder, std::string& pending,
                       bool& drained);

  const std::string directory_;
  const std::vector<std::string> arguments_;  // for the shell, after its program path
  const Output output_;
  const std::uint64_t graceTicks_;
  std::unique_ptr<Platform::Process::Child> child_;
  bool reaped_ = false;
  std::int32_t exitStatus_ = 0;
  Utf8Stream outDecoder_, errDecoder_;
  std::string pendingOut_, pendingErr_;  // drained by a termination's reap, given out by the next poll
};

namespace RTRConstants {
// The shell every command runs under.
inline constexpr const char* kZshPath = "/bin/zsh";
// The shell check run before each script or command: the shell's path (under the root), then
// " --version | grep zsh".
std::string zshVersionCommand();
}  // namespace RTRConstants

// `word` as one word of the shell, in single quotes (a quote inside becomes '\'').
std::string ShellQuote(const std::string& word);
