// A mount that a user makes in a mount namespace of their own (an unprivileged user may make one with a
// user namespace) is none of the daemon's: handed a descriptor of a file there, the daemon's thread
// cannot tell its type (EAGAIN, a mount that may stall), by statmount(2) or by its mount table.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>

#include "Source/Core/Files/MountType.h"
#include "Tests/Source/Core/Files/TempDir.h"

namespace {

constexpr uid_t kUser = 65534;
constexpr int kNoUserNamespaces = 3;  // the child's exit when the system lets no user make a namespace

// A message of one byte with room for one descriptor.
struct OneDescriptor {
  char byte = 'f';
  iovec part{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  OneDescriptor() {
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  OneDescriptor(const OneDescriptor&) = delete;
  OneDescriptor& operator=(const OneDescriptor&) = delete;
};

void Send(int socket, int fd) {
  OneDescriptor sent;
  cmsghdr* header = CMSG_FIRSTHDR(&sent.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  (void)!sendmsg(socket, &sent.message, 0);
}

int Receive(int socket) {
  OneDescriptor got;
  if (recvmsg(socket, &got.message, MSG_CMSG_CLOEXEC) != 1) return -1;
  const cmsghdr* header = CMSG_FIRSTHDR(&got.message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

bool Put(const char* file, const char* text) {
  const int fd = open(file, O_WRONLY | O_CLOEXEC);
  const bool written = fd >= 0 && write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text));
  if (fd >= 0) close(fd);
  return written;
}

// The user's process: a user and mount namespace of its own, a tmpfs mounted at `point` there, and a
// file on it handed over `socket`; it lives until the daemon's side writes a byte back.
[[noreturn]] void MountAsUser(const std::string& point, int socket) {
  if (setresgid(kUser, kUser, kUser) != 0 || setresuid(kUser, kUser, kUser) != 0) _exit(2);
  prctl(PR_SET_DUMPABLE, 1);  // its own /proc entries, for the maps below
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(kNoUserNamespaces);
  if (!Put("/proc/self/setgroups", "deny") || !Put("/proc/self/uid_map", "0 65534 1") ||
      !Put("/proc/self/gid_map", "0 65534 1") || mount("users", point.c_str(), "tmpfs", 0, nullptr) != 0) {
    _exit(4);
  }
  const int fd = open((point + "/file").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) _exit(5);
  Send(socket, fd);
  char byte;
  (void)!read(socket, &byte, 1);
  _exit(0);
}

TEST(MountTypeNamespace, AMountInAUsersOwnNamespaceIsNeverTold) {
  TempDir folder;
  ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
  for (const bool table : {false, true}) {
    SCOPED_TRACE(table ? "mount table" : "statmount");
    Files::MountTypeForTests::ReadTableOnly(table);
    const std::string point = folder.path() + (table ? "/table" : "/statmount");
    ASSERT_EQ(mkdir(point.c_str(), 0777), 0);
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    const pid_t child = fork();
    if (child == 0) MountAsUser(point, sockets[1]);
    close(sockets[1]);
    const int fd = Receive(sockets[0]);
    std::expected<std::string, int> type = std::unexpected(0);
    if (fd >= 0) {
      type = Files::CachedMountType(fd);
      close(fd);
    }
    (void)!write(sockets[0], "x", 1);
    close(sockets[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    Files::MountTypeForTests::ReadTableOnly(false);
    if (fd < 0 && WIFEXITED(status) && WEXITSTATUS(status) == kNoUserNamespaces) {
      GTEST_SKIP() << "this system lets no user make a user namespace";
    }
    ASSERT_GE(fd, 0) << "the user's process ended with " << status;
    ASSERT_FALSE(type.has_value()) << "the daemon told the type of a user's own mount: " << *type;
    EXPECT_EQ(type.error(), EAGAIN);
  }
}

}  // namespace
