#include "Source/Actors/RemoteResponse/RTRTask.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "CoreUtils/Log.h"
#include "Platform/Root/Root.h"
#include "Source/Actors/RemoteResponse/CharacterCount.h"
#include "Source/Actors/RemoteResponse/CommandGroups.h"
#include "Source/Core/Files/PathWalk.h"

namespace {

using Platform::Process::Child;

// What a termination's reap may still drain from the pipes; given out over the following polls.
constexpr std::size_t kMaxDrainedAfterEnd = 64 * 1024;

std::string WithLineFeeds(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // a lone CR stays
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::string> ShellArguments(const std::string& command, std::vector<std::string> args) {
  std::vector<std::string> arguments{"-c", WithLineFeeds(command), RTRConstants::kZshPath};
  for (std::string& arg : args) arguments.push_back(std::move(arg));
  return arguments;
}

}  // namespace

std::string ShellQuote(const std::string& word) {
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('\'');
  return quoted;
}

std::string RTRConstants::zshVersionCommand() {
  return ShellQuote(Platform::SystemPath(kZshPath)) + " --version | grep zsh";
}

RTRTask::RTRTask(std::string directory, std::string command, std::vector<std::string> args, Output output,
                 std::uint64_t graceTicks)
    : directory_(std::move(directory)),
      arguments_(ShellArguments(command, std::move(args))),
      output_(output),
      graceTicks_(graceTicks) {
  Log::debug([&] { return "Initializing RTRTask - Dir:" + directory_ + " command:" + command; });
}

RTRTask::~RTRTask() {
  // A child still running is ended and reaped by its record.
  if (child_ != nullptr && !reaped_) CommandGroups::Remove(child_->Pid());
}

std::expected<void, Platform::Process::ProcessError> RTRTask::run() {
  if (child_ != nullptr) {
    return std::unexpected(Platform::Process::ProcessError{Platform::Process::ProcessError::Stage::spawn, EBUSY,
                                                           "the task was started already"});
  }
  Platform::Process::Options options;
  // The cloud names the directory, often in a user's folder: it is opened once, through no user's link,
  // and the child enters that descriptor.
  PathWalk::Fd directory;
  if (!directory_.empty()) {
    auto opened = PathWalk::OpenFolder(directory_);
    if (!opened) {
      return std::unexpected(Platform::Process::ProcessError{Platform::Process::ProcessError::Stage::spawn,
                                                             opened.error(), "cannot enter " + directory_});
    }
    directory = std::move(*opened);
  }
  options.workingDirectoryFd = directory.get();
  options.captureOutput = output_ == Output::piped;
  options.discardOutput = output_ == Output::discarded;
  options.maxCaptureBytes = kMaxDrainedAfterEnd;
  options.graceTicks = graceTicks_;
  std::vector<std::string> argv{RTRConstants::kZshPath};
  argv.insert(argv.end(), arguments_.begin(), arguments_.end());
  auto child = Child::Spawn(argv, options);
  if (!child) return std::unexpected(child.error());
  child_ = std::move(*child);
  if (output_ == Output::piped) CommandGroups::Add(child_->Pid());
  Log::debug("Launched the task");
  return {};
}

bool RTRTask::isRunning() const { return child_ != nullptr && !reaped_ && child_->Running(); }

pid_t RTRTask::pid() const { return child_ != nullptr ? child_->Pid() : -1; }

std::int32_t RTRTask::Reap() {
  if (reaped_ || child_ == nullptr) return exitStatus_;
  reaped_ = true;
  CommandGroups::Remove(child_->Pid());  // before the reap frees its id
  auto outcome = child_->Wait();
  if (!outcome) {
    exitStatus_ = -1;  // its end is unknown: never a success
    return exitStatus_;
  }
  pendingOut_ += outcome->standardOutput;
  pendingErr_ += outcome->standardError;
  // A child ended by a signal reports the signal's number, as the platform's process object does.
  exitStatus_ = outcome->Exited() ? outcome->exitStatus : outcome->terminatingSignal;
  return exitStatus_;
}

std::int32_t RTRTask::terminate() {
  if (child_ == nullptr) return exitStatus_;
  if (!reaped_) child_->Terminate();
  return Reap();
}

std::int32_t RTRTask::kill() {
  // Not reaped yet, so the id, and its group's, are still the child's own.
  if (child_ != nullptr && !reaped_) ::kill(-child_->Pid(), SIGKILL);
  return terminate();
}

void RTRTask::detach() {
  if (child_ == nullptr || reaped_) return;
  reaped_ = true;
  CommandGroups::Remove(child_->Pid());
  Child::Detach(std::move(child_));
}

std::string RTRTask::ReadPipe(Child::Stream stream, Utf8Stream& decoder, std::string& pending, bool& drained) {
  const std::size_t fromPending = std::min(pending.size(), kMaxReadBytes);
  std::string bytes = pending.substr(0, fromPending);
  pending.erase(0, fromPending);
  drained = pending.empty();
  const bool live = child_ != nullptr && !reaped_;
  if (live && drained && bytes.size() < kMaxReadBytes) {
    bytes += child_->ReadAvailable(stream, kMaxReadBytes - bytes.size(), &drained);
  }
  return decoder.Decode(bytes, !live && pending.empty());
}

void RTRTask::getCurrentStatus(RTRResult& result) {
  // Whether the child has ended is looked at before the pipes are read: everything it wrote before its
  // end is then in this read, never left behind by a completion.
  const bool ended = !isRunning();
  bool outDrained = true, errDrained = true;
  result.stdOut = ReadPipe(Child::Stream::output, outDecoder_, pendingOut_, outDrained);
  result.stdErr = ReadPipe(Child::Stream::error, errDecoder_, pendingErr_, errDrained);
  const std::int64_t outCharacters = CountCharacters(result.stdOut);
  result.totalOutputSize += outCharacters + CountCharacters(result.stdErr);
  if (result.stdOut.empty() && result.stdErr.empty()) {
    ++result.idleIterations;
  } else {
    result.idleIterations = 0;
  }
  if (!ended) return;
  // A long read leaves the result open, so a further poll drains the rest before completion.
  if (outCharacters > kMaxCompletingCharacters || !outDrained || !errDrained) return;
  const std::int32_t status = Reap();
  // Output the reap still found (written at the very end, or by what the command left running), or a
  // character cut short at the end, is given out by the next polls before completion.
  if (!pendingOut_.empty() || !pendingErr_.empty() || outDecoder_.Carried() > 0 || errDecoder_.Carried() > 0) return;
  result.taskProcessingCompleted = true;
  result.terminationStatus = status;
}
