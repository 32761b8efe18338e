#pragma once
// A local user's process that holds write leases (F_SETLEASE, F_WRLCK) on files it owns, as a test's
// adversary: it gives a lease back when the kernel asks (SIGIO, as file servers and editors do), gives
// it back and takes it again at once, or never gives it back. It dies with the test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

class LeaseHolder {
 public:
  enum class Holds { kGivesBackWhenAsked, kTakesAgainAtOnce, kNeverGivesBack };

  // What the holder saw, in memory shared with it.
  struct Counts {
    std::atomic<int> breaksAsked{0};   // SIGIOs: the kernel asked for a lease back
    std::atomic<int> takenAgain{0};    // leases taken again after one was given back
    std::atomic<int> refusedAgain{0};  // attempts to take one again that the kernel refused
  };

  // Takes a lease on each of `paths` as `uid`; the test fails unless every lease is held on return.
  LeaseHolder(const std::vector<std::string>& paths, uid_t uid, Holds holds) {
    void* shared = mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
      ADD_FAILURE() << "mmap: " << errno;
      return;
    }
    counts_ = new (shared) Counts;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << errno;
      return;
    }
    // The paths as C strings before the fork: the child calls nothing that allocates.
    std::vector<const char*> names;
    for (const std::string& path : paths) names.push_back(path.c_str());
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      Hold(names, uid, holds, ready[1]);
    }
    close(ready[1]);
    char answer = 0;
    ssize_t got;
    do got = read(ready[0], &answer, 1);
    while (got < 0 && errno == EINTR);
    close(ready[0]);
    if (pid_ < 0 || got != 1 || answer != 'L') ADD_FAILURE() << "the holder took no lease";
  }

  ~LeaseHolder() {
    Kill();
    if (counts_ != nullptr) munmap(counts_, sizeof(Counts));
  }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;

  const Counts& counts() const { return *counts_; }

  // Ends the holder, and with it every lease it holds.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Waits up to `seconds` until the kernel has asked for a lease back `times` times.
  bool WaitForBreaks(int times, int seconds = 30) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (counts_->breaksAsked.load() < times) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  static constexpr int kMaxFiles = 64;

  // The holder's loop: the lease signal is read from a signalfd, not caught by a handler, so a sanitizer
  // that defers handlers in a forked child does not keep the leases from being given back. On each
  // signal every lease is given back, and for kTakesAgainAtOnce taken again as soon as the kernel lets
  // it (for 20 s at most).
  [[noreturn]] void Hold(const std::vector<const char*>& names, uid_t uid, Holds holds, int ready) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int files[kMaxFiles];
    int count = 0;
    char answer = 'E';
    sigset_t lease;
    sigemptyset(&lease);
    sigaddset(&lease, SIGIO);
    const int signals = sigprocmask(SIG_BLOCK, &lease, nullptr) == 0 ? signalfd(-1, &lease, SFD_CLOEXEC) : -1;
    if (signals >= 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0 && names.size() <= kMaxFiles) {
      answer = 'L';
      for (const char* name : names) {
        const int fd = open(name, O_RDONLY | O_CLOEXEC);
        if (fd < 0 || fcntl(fd, F_SETLEASE, F_WRLCK) != 0) answer = 'E';
        files[count++] = fd;
      }
    }
    (void)!write(ready, &answer, 1);
    for (;;) {
      signalfd_siginfo info;
      if (read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      counts_->breaksAsked.fetch_add(1);
      if (holds == Holds::kNeverGivesBack) continue;
      for (int i = 0; i < count; ++i) fcntl(files[i], F_SETLEASE, F_UNLCK);
      if (holds != Holds::kTakesAgainAtOnce) continue;
      for (int i = 0; i < count; ++i) {
        for (int tries = 0; tries < 200000; ++tries) {
          if (fcntl(files[i], F_SETLEASE, F_WRLCK) == 0) {
            counts_->takenAgain.fetch_add(1);
            break;
          }
          counts_->refusedAgain.fetch_add(1);
          usleep(100);
        }
      }
    }
  }

  pid_t pid_ = -1;
  Counts* counts_ = nullptr;
};
