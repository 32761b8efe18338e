#include "Source/SSLDaemon/Handlers/RootFolder.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "Platform/Root/Root.h"

namespace QvdKernelPath {
namespace {

// The kernel asks callers to retry an in-root lookup that a concurrent rename made unsafe to finish.
constexpr int kAgainTries = 16;

}  // namespace

LastPart SplitLast(std::string_view resolved) {
  const bool directory = resolved.size() > 1 && resolved.back() == '/';
  const std::string_view bare = directory ? resolved.substr(0, resolved.size() - 1) : resolved;
  const std::size_t slash = bare.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == bare.size()) return {"/", "."};
  std::string name(bare.substr(slash + 1));
  if (directory) name += '/';
  return {std::string(bare.substr(0, slash + 1)), std::move(name)};
}

RootFolder::RootFolder() {
  fd_ = ::open(Platform::SystemPath("/").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) error_ = errno;
}

RootFolder::~RootFolder() {
  if (fd_ >= 0) ::close(fd_);
}

int RootFolder::Open(std::string_view resolved, int flags) const {
  if (fd_ < 0) return -error_;
  const std::string path(resolved);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  for (int tries = 0;; ++tries) {
    const long fd = ::syscall(SYS_openat2, fd_, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EAGAIN || tries + 1 == kAgainTries) return -errno;
  }
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace QvdKernelPath
