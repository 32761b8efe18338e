#include "Platform/Process/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "Platform/Root/Root.h"

extern char** environ;

namespace Platform::Process {
namespace {

// Without a pidfd (older kernels) the child's exit is checked this often.
constexpr int kFallbackSliceMs = 20;
constexpr std::size_t kReadChunk = 64 * 1024;

ProcessError ErrorFrom(ProcessError::Stage stage, int error, const std::string& what) {
  return ProcessError{stage, error, what + ": " + std::strerror(error)};
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Reads what `fd` has now into `out` (up to `cap` bytes kept). Closes the fd at end of file.
void Drain(int& fd, std::string& out, std::size_t cap, bool& truncated) {
  char buffer[kReadChunk];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      std::size_t keep = std::min(static_cast<std::size_t>(n), cap - std::min(cap, out.size()));
      out.append(buffer, keep);
      if (keep < static_cast<std::size_t>(n)) truncated = true;
      if (static_cast<std::size_t>(n) < sizeof buffer) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    CloseFd(fd);  // end of file, or an error that will not go away
    return;
  }
}

// Poll timeout until `deadline` on `clock`: exact on the system clock; short slices on any other
// clock, whose time moves without waking poll. Without a pidfd (or without the wake descriptor, when
// descriptors ran out) nothing wakes poll for the child's end or a Terminate: short slices as well.
int PollTimeout(Clock& clock, std::uint64_t deadline, bool canBlock) {
  int timeout = -1;
  if (deadline != kForever) {
    if (&clock == &SystemClock()) {
      std::uint64_t now = clock.ContinuousTicks();
      std::uint64_t ms = deadline > now ? (deadline - now + kTicksPerMillisecond - 1) / kTicksPerMillisecond : 0;
      timeout = ms > 60'000 ? 60'000 : static_cast<int>(ms);
    } else {
      timeout = kFallbackSliceMs;
    }
  }
  if (!canBlock && (timeout < 0 || timeout > kFallbackSliceMs)) timeout = kFallbackSliceMs;
  return timeout;
}

}  // namespace

std::expected<std::unique_ptr<Child>, ProcessError> Child::Spawn(const std::vector<std::string>& argv,
                                                                 const Options& options) {
  if (argv.empty() || argv[0].empty()) {
    return std::unexpected(ProcessError{ProcessError::Stage::spawn, EINVAL, "no program to run"});
  }
  std::unique_ptr<Child> child(new Child());
  child->options_ = options;

  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1]}) CloseFd(*fd);
  };
  // Close-on-exec, so a child spawned at the same time by another thread cannot hold our pipes open.
  if (options.captureOutput) {
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
      int error = errno;
      closeAll();
      return std::unexpected(ErrorFrom(ProcessError::Stage::spawn, error, "pipe"));
    }
    fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
    fcntl(errPipe[0], F_SETFL, O_NONBLOCK);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.captureOutput) {
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  } else if (options.discardOutput) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  } else if (options.standardOutputFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.standardOutputFd, STDOUT_FILENO);
  }
  if (options.workingDirectoryFd >= 0) {
    posix_spawn_file_actions_addfchdir_np(&actions, options.workingDirectoryFd);
  } else if (!options.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
  }
  // The child gets its three standard streams and nothing else: a descriptor that some part of the
  // process opened without close-on-exec (or a library opened for it) must not leak into the programs
  // it runs, where it could hold a pipe or socket open, or expose a file.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // The child starts a process group of its own, with no signal blocked and every disposition at its
  // default (the daemon blocks SIGTERM for its signalfd; the child must still die of it).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signo = 1; signo < 32; ++signo) {
    if (signo != SIGKILL && signo != SIGSTOP) sigaddset(&defaults, signo);
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A new session also makes the child the leader of a group of its own (and a session leader may not
  // be moved into another group, so the two flags never go together).
  short groupFlag = POSIX_SPAWN_SETPGROUP;
  if (options.newSession) {
    groupFlag = POSIX_SPAWN_SETSID;
  } else {
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, static_cast<short>(groupFlag | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int error;
  pid_t pid = -1;
  if (argv[0].front() == '/') {
    const std::string path = SystemPath(argv[0]);
    error = posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), environ);
  } else {
    error = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  CloseFd(outPipe[1]);
  CloseFd(errPipe[1]);
  if (error != 0 || pid <= 0) {
    closeAll();
    if (error == 0) error = ECHILD;
    return std::unexpected(ErrorFrom(ProcessError::Stage::spawn, error, "cannot run " + argv[0]));
  }
  // From here on the record owns a real child, and its destructor ends and reaps it.
  child->pid_ = pid;
  child->reaped_ = false;
  child->outFd_ = outPipe[0];
  child->errFd_ = errPipe[0];
  child->pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, child->pid_, 0));
  child->wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return child;
}

Child::~Child() {
  if (!reaped_ && pid_ > 0) {
    // Nobody waits for it any more: end it at once and reap it.
    Signal(SIGKILL);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (int* fd : {&pidFd_, &outFd_, &errFd_, &wakeFd_}) CloseFd(*fd);
}

void Child::Signal(int signo) {
  // The whole group: a shell's own children go too. Only called before the child is reaped, so its
  // pid (and with it the group id) cannot have been reused.
  if (pid_ <= 0 || reaped_) return;
  if (kill(-pid_, signo) != 0) kill(pid_, signo);
}

void Child::Terminate() {
  terminateRequested_.store(true, std::memory_order_release);
  if (wakeFd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = write(wakeFd_, &one, sizeof one);
  }
}

std::string Child::ReadAvailable(Stream stream, std::size_t maxBytes, bool* drained) {
  int& fd = stream == Stream::output ? outFd_ : errFd_;
  std::string out;
  if (drained != nullptr) *drained = true;
  if (fd < 0) return out;
  // poll, not select: the descriptor may be above FD_SETSIZE in a process with many files open.
  pollfd ready{fd, POLLIN, 0};
  int found;
  do {
    found = poll(&ready, 1, 0);
  } while (found < 0 && errno == EINTR);
  if (found <= 0 || ready.revents == 0) return out;
  char buffer[kReadChunk];
  while (out.size() < maxBytes) {
    const std::size_t want = std::min(sizeof buffer, maxBytes - out.size());
    const ssize_t n = read(fd, buffer, want);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return out;
    CloseFd(fd);  // end of file, or an error that will not go away
    return out;
  }
  // Stopped at the limit: more may wait in the pipe.
  if (drained != nullptr) *drained = false;
  return out;
}

bool Child::Running() const {
  if (reaped_ || pid_ <= 0) return false;
  siginfo_t info{};
  int looked;
  do {
    looked = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (looked < 0 && errno == EINTR);
  // ECHILD: already reaped by the kernel (SIGCHLD ignored): it has ended.
  return looked == 0 && info.si_pid != pid_;
}

void Child::Detach(std::unique_ptr<Child> child) {
  if (child == nullptr) return;
  try {
    std::thread([owned = std::move(child)]() mutable { (void)owned->Wait(); }).detach();
  } catch (const std::system_error&) {
    // No thread to wait with: the closure that owned the child is gone with the failed start, and the
    // child's destructor ended and reaped it, so nothing is left unreaped.
  }
}

std::expected<Result, ProcessError> Child::Wait() {
  if (reaped_) return outcome_;
  Result result;
  Clock& clock = CurrentClock();
  const std::uint64_t timeoutAt = clock.DeadlineAfter(options_.timeoutTicks);
  std::uint64_t killAt = kForever;
  bool termSent = false, killSent = false, exited = false;

  while (!exited) {
    const std::uint64_t now = clock.ContinuousTicks();
    if (!termSent && (terminateRequested_.load(std::memory_order_acquire) || now >= timeoutAt)) {
      result.timedOut = !terminateRequested_.load(std::memory_order_acquire);
      Signal(SIGTERM);
      termSent = true;
      killAt = AddTicks(now, options_.graceTicks);
    }
    if (termSent && !killSent && now >= killAt) {
      Signal(SIGKILL);
      killSent = true;
    }

    pollfd fds[4];
    nfds_t count = 0;
    int outSlot = -1, errSlot = -1, pidSlot = -1;
    if (outFd_ >= 0) outSlot = static_cast<int>(count), fds[count++] = {outFd_, POLLIN, 0};
    if (errFd_ >= 0) errSlot = static_cast<int>(count), fds[count++] = {errFd_, POLLIN, 0};
    if (pidFd_ >= 0) pidSlot = static_cast<int>(count), fds[count++] = {pidFd_, POLLIN, 0};
    fds[count++] = {wakeFd_, POLLIN, 0};
    const std::uint64_t nextDeadline = killSent ? kForever : termSent ? killAt : timeoutAt;
    int ready = poll(fds, count, PollTimeout(clock, nextDeadline, pidFd_ >= 0 && wakeFd_ >= 0));
    if (ready < 0 && errno != EINTR) {
      Signal(SIGKILL);  // cannot watch it any more: do not leave it running behind a blocking reap
      break;
    }

    if (outSlot >= 0 && fds[outSlot].revents) {
      Drain(outFd_, result.standardOutput, options_.maxCaptureBytes, result.outputTruncated);
    }
    if (errSlot >= 0 && fds[errSlot].revents) {
      Drain(errFd_, result.standardError, options_.maxCaptureBytes, result.outputTruncated);
    }
    if (fds[count - 1].revents) {
      std::uint64_t value;
      [[maybe_unused]] ssize_t ignored = read(wakeFd_, &value, sizeof value);
    }
    if (pidSlot >= 0) {
      exited = fds[pidSlot].revents != 0;
    } else {
      // Looks without reaping: the zombie keeps the pid, so a later group signal cannot misfire. ECHILD:
      // the child is gone already (reaped by the kernel when SIGCHLD is ignored); the reap below says so.
      siginfo_t info{};
      const int looked = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
      exited = (looked == 0 && info.si_pid == pid_) || (looked < 0 && errno == ECHILD);
    }
  }

  // Ended after a SIGTERM (time-out or Terminate): what it started may have ignored the SIGTERM, so the
  // whole group gets SIGKILL now, while the unreaped child still holds its pid and with it the group
  // id. Skipped when the kernel reaped it already (SIGCHLD ignored): the id may belong to others then.
  if (termSent && !killSent) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
      Signal(SIGKILL);
    }
  }

  // What the child wrote before it ended is in the pipes; a grandchild that still holds them open
  // does not keep us waiting.
  if (outFd_ >= 0) Drain(outFd_, result.standardOutput, options_.maxCaptureBytes, result.outputTruncated);
  if (errFd_ >= 0) Drain(errFd_, result.standardError, options_.maxCaptureBytes, result.outputTruncated);
  CloseFd(outFd_);
  CloseFd(errFd_);

  int status = 0;
  pid_t reaped;
  do {
    reaped = waitpid(pid_, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  reaped_ = true;  // reaped here, or by nobody we could ask: either way there is nothing left to reap
  if (reaped != pid_) {
    const int error = reaped < 0 ? errno : ECHILD;
    outcome_ = std::unexpected(ErrorFrom(ProcessError::Stage::wait, error, "waitpid"));
    return outcome_;
  }
  if (WIFSIGNALED(status)) {
    result.terminatingSignal = WTERMSIG(status);
  } else {
    result.exitStatus = WEXITSTATUS(status);
  }
  outcome_ = result;
  return outcome_;
}

std::expected<Result, ProcessError> Run(const std::vector<std::string>& argv, const Options& options) {
  auto child = Child::Spawn(argv, options);
  if (!child) return std::unexpected(child.error());
  return (*child)->Wait();
}

}  // namespace Platform::Process
