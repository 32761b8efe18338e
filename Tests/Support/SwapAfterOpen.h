#pragma once
// Every open() of the test program that includes this header passes through here (include it in one
// file of a program only): a test names a path and what to do right after that path is next opened,
// typically renaming another file over it, so the code under test holds the original while its path
// names a replacement.

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <functional>
#include <string>
#include <utility>

namespace SwapAfterOpen {
// Run once, right after the next successful open of `path`; both are cleared before it runs.
inline std::string path;
inline std::function<void()> then;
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
  if (fd >= 0 && !SwapAfterOpen::path.empty() && SwapAfterOpen::path == path) {
    SwapAfterOpen::path.clear();
    const std::function<void()> then = std::exchange(SwapAfterOpen::then, nullptr);
    if (then) then();
  }
  return fd;
}
