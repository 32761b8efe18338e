#pragma once
// A local user's process that holds write leases (F_SETLEASE, F_WRLCK) on files it owns, as a test's
// adversary: it gives a lease back when the kernel asks (SIGIO, as file servers and editors do), gives
// it back and takes it again at once, or never gives it back. It dies with the test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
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
  static inline int files_[kMaxFiles];
  static inline int count_ = 0;
  static inline Holds holds_ = Holds::kNeverGivesBack;
  static inline Counts* shared_ = nullptr;

  // The lease signal: give every lease back, and for kTakesAgainAtOnce take them again as soon as the
  // kernel lets it (for 20 s at most).
  static void Asked(int) {
    shared_->breaksAsked.fetch_add(1);
    if (holds_ == Holds::kNeverGivesBack) return;
    for (int i = 0; i < count_; ++i) fcntl(files_[i], F_SETLEASE, F_UNLCK);
    if (holds_ != Holds::kTakesAgainAtOnce) return;
    for (int i = 0; i < count_; ++i) {
      for (int tries = 0; tries < 200000; ++tries) {
        if (fcntl(files_[i], F_SETLEASE, F_WRLCK) == 0) {
          shared_->takenAgain.fetch_add(1);
          break;
        }
        shared_->refusedAgain.fetch_add(1);
        usleep(100);
      }
    }
  }

  [[noreturn]] void Hold(const std::vector<const char*>& names, uid_t uid, Holds holds, int ready) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    holds_ = holds;
    shared_ = counts_;
    char answer = 'E';
    struct sigaction action {};
    action.sa_handler = Asked;
    sigemptyset(&action.sa_mask);
    if (setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0 && sigaction(SIGIO, &action, nullptr) == 0 &&
        names.size() <= kMaxFiles) {
      answer = 'L';
      for (const char* name : names) {
        const int fd = open(name, O_RDONLY | O_CLOEXEC);
        if (fd < 0 || fcntl(fd, F_SETLEASE, F_WRLCK) != 0) answer = 'E';
        files_[count_++] = fd;
      }
    }
    // SIGIO is taken with sigwait, not by a handler: in a child forked from a process with many threads a
    // sanitizer's runtime may hold a handler's signal back for good, and the lease would never be given back.
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    sigprocmask(SIG_BLOCK, &io, nullptr);
    (void)!write(ready, &answer, 1);
    for (;;) {
      int got = 0;
      if (sigwait(&io, &got) == 0) Asked(got);
    }
  }

  pid_t pid_ = -1;
  Counts* counts_ = nullptr;
};
