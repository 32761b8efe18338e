#pragma once
// Every open() of the test program that includes this header passes through here (include it in one
// file of a program only): a test names a path and what to do right after that path is next opened,
// typically renaming another file over it, so the code under test holds the original while its path
// names a replacement. Reopening through /proc/self/fd/N a descriptor of that path (as the path walker
// does after it checked the entry) counts as opening it.

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace SwapAfterOpen {
// Run once, right after the next successful open of `path`; both are cleared before it runs.
inline std::string path;
inline std::function<void()> then;

// Whether an open of `opened` opens the file of `path`.
inline bool Names(const char* opened) {
  if (path == opened) return true;
  if (std::strncmp(opened, "/proc/self/fd/", 14) != 0) return false;
  char target[4096];
  const ssize_t length = readlink(opened, target, sizeof target);
  return length > 0 && path == std::string_view(target, static_cast<std::size_t>(length));
}
}  // namespace SwapAfterOpen

extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
  if (fd >= 0 && !SwapAfterOpen::path.empty() && SwapAfterOpen::Names(path)) {
    SwapAfterOpen::path.clear();
    const std::function<void()> then = std::exchange(SwapAfterOpen::then, nullptr);
    if (then) then();
  }
  return fd;
}
