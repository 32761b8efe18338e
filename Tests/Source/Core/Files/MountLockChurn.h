#pragma once
// Local users' processes that keep the kernel's mount lock moving without changing any mount. Each, as
// an unprivileged user, makes a user and mount namespace of its own, mounts a tmpfs there, keeps a folder
// of it open and unmounts it lazily: the mount is then in no namespace, and every look-up of a name in
// that folder lets go of a reference to it, which takes the mount lock and moves its sequence. The
// kernel gives up a cached look-up (RESOLVE_CACHED) whenever that sequence moved while it looked.

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "Tests/Support/HangBound.h"

class MountLockChurn {
 public:
  static constexpr uid_t kUser = 65534;

  // `processes` users' processes, mounting at `point` (a folder the user may enter) in their namespaces.
  MountLockChurn(const std::string& point, int processes) {
    void* shared = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    shared_ = new (shared) Shared;
    const pid_t parent = ::getpid();
    for (int i = 0; i < processes; ++i) {
      const pid_t child = ::fork();
      if (child == 0) Churn(point, parent);
      if (child > 0) children_.push_back(child);
    }
  }
  ~MountLockChurn() {
    for (const pid_t child : children_) ::kill(child, SIGKILL);
    for (const pid_t child : children_) ::waitpid(child, nullptr, 0);
    if (shared_ != nullptr) ::munmap(shared_, sizeof(Shared));
  }
  MountLockChurn(const MountLockChurn&) = delete;
  MountLockChurn& operator=(const MountLockChurn&) = delete;

  // Waits until every process is looking names up, or one could not: false then, or at the hang bound.
  bool Ready() const {
    return shared_ != nullptr && !children_.empty() &&
           TestSupport::Eventually([&] { return shared_->ready + shared_->failed >= children_.size(); }) &&
           shared_->failed == 0;
  }
  // The system lets no user make a user namespace.
  bool NoUserNamespaces() const { return shared_ != nullptr && shared_->refused > 0; }
  // Look-ups made so far.
  std::uint64_t Lookups() const { return shared_ == nullptr ? 0 : shared_->lookups.load(); }

 private:
  struct Shared {
    std::atomic<std::size_t> ready{0};
    std::atomic<std::size_t> failed{0};
    std::atomic<std::size_t> refused{0};
    std::atomic<std::uint64_t> lookups{0};
  };

  static bool Put(const char* file, const char* text) {
    const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    const bool written = fd >= 0 && ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
    if (fd >= 0) ::close(fd);
    return written;
  }

  [[noreturn]] void Churn(const std::string& point, pid_t parent) {
    const bool user =
        ::setgroups(0, nullptr) == 0 && ::setresgid(kUser, kUser, kUser) == 0 && ::setresuid(kUser, kUser, kUser) == 0;
    // Set after the change of user, which clears it; ends the process with the test's.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!user || ::getppid() != parent) Fail();
    ::prctl(PR_SET_DUMPABLE, 1);  // its own /proc entries, for the maps below
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      ++shared_->refused;
      Fail();
    }
    const std::string held = point + "/held";
    if (!Put("/proc/self/setgroups", "deny") || !Put("/proc/self/uid_map", "0 65534 1") ||
        !Put("/proc/self/gid_map", "0 65534 1") || ::mount("users", point.c_str(), "tmpfs", 0, nullptr) != 0 ||
        ::mkdir(held.c_str(), 0755) != 0 || !Create(held + "/name")) {
      Fail();
    }
    const int folder = ::open(held.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || ::umount2(point.c_str(), MNT_DETACH) != 0) Fail();
    ++shared_->ready;
    // Bounded on its own too: never longer than the hang bound of the test that started it.
    const auto end = std::chrono::steady_clock::now() + TestSupport::kHangBound;
    for (;;) {
      constexpr int kBatch = 1024;
      struct stat info {};
      for (int i = 0; i < kBatch; ++i) ::fstatat(folder, "name", &info, 0);
      shared_->lookups += kBatch;
      if (std::chrono::steady_clock::now() > end) ::_exit(0);
    }
  }

  static bool Create(const std::string& file) {
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }

  [[noreturn]] void Fail() {
    ++shared_->failed;
    ::_exit(2);
  }

  Shared* shared_ = nullptr;
  std::vector<pid_t> children_;
};
