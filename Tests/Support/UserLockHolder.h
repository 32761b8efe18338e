#pragma once
// A local user's process that holds an exclusive flock on a file of root's, as a test's adversary: it
// opens the file for reading as an unprivileged user, takes the lock at once and keeps it, with the
// descriptor, until the test ends it. A test that makes the file root's own afterwards (chmod 0600)
// plays a descriptor the user opened before that. Also tells when the user could not open the file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

class UserLockHolder {
 public:
  static constexpr uid_t kUser = 65534;  // a local user who is not root

  explicit UserLockHolder(const std::string& path, uid_t uid = kUser) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << errno;
      return;
    }
    const char* name = path.c_str();  // the child calls nothing that allocates
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      Hold(name, uid, ready[1]);
    }
    close(ready[1]);
    unsigned char answer[2] = {};
    ssize_t got;
    do got = read(ready[0], answer, sizeof answer);
    while (got < 0 && errno == EINTR);
    close(ready[0]);
    if (pid_ < 0 || got != 2) {
      ADD_FAILURE() << "the user's process did not answer";
    } else if (answer[0] == 'L') {
      held_ = true;
    } else {
      error_ = answer[1];
    }
  }
  ~UserLockHolder() { Kill(); }
  UserLockHolder(const UserLockHolder&) = delete;
  UserLockHolder& operator=(const UserLockHolder&) = delete;

  // Whether the user holds the lock; otherwise the errno value that stopped them.
  bool held() const { return held_; }
  int error() const { return error_; }

  // Ends the user's process, and with it the lock.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  [[noreturn]] static void Hold(const char* name, uid_t uid, int ready) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    unsigned char answer[2] = {'E', 0};
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) {
      answer[1] = static_cast<unsigned char>(errno);
    } else {
      const int fd = open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) {
        answer[1] = static_cast<unsigned char>(errno);
      } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        answer[1] = static_cast<unsigned char>(errno);
      } else {
        answer[0] = 'L';
      }
    }
    (void)!write(ready, answer, sizeof answer);
    for (;;) pause();
  }

  pid_t pid_ = -1;
  bool held_ = false;
  int error_ = 0;
};
