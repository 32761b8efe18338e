#pragma once
// Makes a race against code under test deterministic: the code runs on a thread of its own that the
// kernel stops at its first call of one chosen system call, or at its call after a chosen one (seccomp's
// user notification), a step runs meanwhile, then the call goes on as it was made. The code stays
// stopped however long the step takes: unlike an inotify racer, which only preempts the code and loses
// the race whenever it sleeps on waking (a page fault, a lock another thread holds on a busy machine).
// It also works where the code makes no call that inotify sees (a walk through O_PATH descriptors). The
// step can run with another user's file-system identity, as the local user racing a root daemon. The
// filter ends with that thread.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "HangBound.h"

namespace TestSupport {

struct SyscallStep {
  std::vector<long> calls{};  // the system-call numbers that stop the code
  std::function<void()> action{};
  // The call the step follows: the action runs at the next stopped call of the thread that made the first
  // stopped call this holds for, before that next call is made. Empty: the action runs at the first one.
  // It sees each stopped call as it was made; CallText reads a path argument.
  std::function<bool(const seccomp_data&)> after{};
  // The file-system identity the action runs with; -1 keeps the test's own.
  int uid = -1;
  int gid = -1;
  // Sees every stopped call as it was made (number and arguments), the first one after the action: a
  // test counts the calls, or what they asked for, without stopping the code any longer.
  std::function<void(const seccomp_data&)> each{};
  // Sees every stopped call as it was made, after `each`: an errno the call fails with at once, as the
  // kernel itself may fail it, or 0 to let it go on.
  std::function<int(const seccomp_data&)> fail{};
};

// The text (at most 255 bytes of it) that argument `argument` of a stopped call points to, "" when it
// cannot be read. Read through the kernel as a debugger reads another process: the write of that text
// before the call is ordered before this read by the stop, which no sanitizer sees.
inline std::string CallText(const seccomp_data& call, int argument) {
  char text[256] = {};
  const iovec local{text, sizeof text - 1};
  const iovec remote{reinterpret_cast<void*>(call.args[argument]), sizeof text - 1};
  if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) <= 0) return {};
  return text;
}

// Runs `code` on a new thread, stopped at its first call of one of `step.calls` (or at the call after
// `step.after`) while `step.action` runs. Threads `code` starts are stopped at their calls too, and let go
// on at once. False when the filter could not be set or no such call came within the hang bound (`code`
// has ended either way).
inline bool RunStoppedAtCall(const SyscallStep& step, const std::function<void()>& code) {
#if defined(__x86_64__)
  std::promise<int> listening;
  auto listener = listening.get_future();
  std::thread stopped([&] {
    std::vector<sock_filter> program;
    auto add = [&](sock_filter instruction) { program.push_back(instruction); };
    add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
    add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    // The i-th comparison jumps over the remaining ones and the "allow" to the notification.
    auto left = static_cast<unsigned char>(step.calls.size());
    for (const long call : step.calls) {
      --left;
      add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), static_cast<unsigned char>(left + 1), 0));
    }
    add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    const int fd =
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
            ? static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter))
            : -1;
    listening.set_value(fd);
    if (fd >= 0) code();
  });
  const int fd = listener.get();
  bool acted = false;
  int following = 0;  // the thread whose next call the action runs at, once `step.after` held
  const auto deadline = std::chrono::steady_clock::now() + kHangBound;
  // Every call of the stopped thread is let go on (or failed, as `step.fail` says); the first one after the
  // action. The listener hangs up when the thread, the filter's last user, ends.
  while (fd >= 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    if ((ready.revents & POLLIN) == 0) break;
    seccomp_notif notification{};
    if (ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, &notification) != 0) continue;
    const bool due = !step.after || (following != 0 && static_cast<int>(notification.pid) == following);
    if (!acted && !due && following == 0 && step.after(notification.data))
      following = static_cast<int>(notification.pid);
    if (!acted && due) {
      const int gid = step.gid >= 0 ? setfsgid(static_cast<gid_t>(step.gid)) : -1;
      const int uid = step.uid >= 0 ? setfsuid(static_cast<uid_t>(step.uid)) : -1;
      if (step.action) step.action();
      if (uid >= 0) setfsuid(static_cast<uid_t>(uid));
      if (gid >= 0) setfsgid(static_cast<gid_t>(gid));
      acted = true;
    }
    if (step.each) step.each(notification.data);
    seccomp_notif_resp response{};
    response.id = notification.id;
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    if (const int error = step.fail ? step.fail(notification.data) : 0; error != 0) {
      response.flags = 0;
      response.error = -error;
    }
    (void)ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, &response);
  }
  // Past the bound the listener is closed: a call still stopped then fails (ENOSYS) and the thread ends.
  if (fd >= 0) close(fd);
  stopped.join();
  return acted;
#else
  (void)step;
  code();
  return false;
#endif
}

}  // namespace TestSupport
