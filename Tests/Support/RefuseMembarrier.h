#pragma once

// Makes the kernel refuse chosen membarrier commands to the calling thread (and threads it starts)
// with EPERM, through a seccomp filter, so a test can see what code does when the process-wide barrier
// fails: as on a kernel that drops the registration in a child of fork, or in a sandbox. The filter
// cannot be removed: use it inside a death test's child.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <initializer_list>
#include <vector>

namespace Testing {

// False when the filter could not be installed.
inline bool RefuseMembarrier(std::initializer_list<int> commands) {
#if defined(__x86_64__)
  std::vector<sock_filter> program;
  auto add = [&](sock_filter instruction) { program.push_back(instruction); };
  const auto count = static_cast<unsigned char>(commands.size());
  // Another architecture or another system call: allowed.
  add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
  add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_membarrier, 1, 0));
  add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
  // The i-th comparison jumps over the remaining ones and the "allow" to the refusal.
  unsigned char left = count;
  for (const int command : commands) {
    --left;
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(command), static_cast<unsigned char>(left + 1), 0));
  }
  add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)));
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
#else
  (void)commands;
  return false;
#endif
}

}  // namespace Testing
