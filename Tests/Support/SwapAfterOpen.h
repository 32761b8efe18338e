#pragma once
// Every open() and openat() of the test program that includes this header passes through here (include
// it in one file of a program only): a test names a path, as the call names it (for openat, relative to
// its folder), and what to do right after that path is next opened, typically renaming another file over
// it, so the code under test holds the original while its path names a replacement. Reopening through
// /proc/self/fd/N a descriptor of that path (as the path walker does after it checked the entry) counts
// as opening it.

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

// The mode argument, passed only with the flags that create a file.
inline mode_t ModeAfter(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

// Whether an open of `opened` opens the file of `path`.
inline bool Names(const char* opened) {
  if (path == opened) return true;
  if (std::strncmp(opened, "/proc/self/fd/", 14) != 0) return false;
  char target[4096];
  const ssize_t length = readlink(opened, target, sizeof target);
  return length > 0 && path == std::string_view(target, static_cast<std::size_t>(length));
}

// Runs the step after an open of `opened` that gave `fd`, when it is the path named.
inline int Opened(int fd, const char* opened) {
  if (fd >= 0 && !path.empty() && Names(opened)) {
    path.clear();
    const std::function<void()> step = std::exchange(then, nullptr);
    if (step) step();
  }
  return fd;
}
}  // namespace SwapAfterOpen

extern "C" int openat(int folder, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = SwapAfterOpen::ModeAfter(flags, args);
  va_end(args);
  return SwapAfterOpen::Opened(static_cast<int>(syscall(SYS_openat, folder, path, flags, mode)), path);
}

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = SwapAfterOpen::ModeAfter(flags, args);
  va_end(args);
  return openat(AT_FDCWD, path, flags, mode);
}
