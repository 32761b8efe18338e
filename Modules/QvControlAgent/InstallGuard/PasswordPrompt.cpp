#include "Modules/QvControlAgent/InstallGuard/PasswordPrompt.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "CoreUtils/Log.h"
#include "Modules/QvControlAgent/Utilities/SystemErrors.h"

namespace QvControlAgent {
namespace PasswordPromptDetail {

Result<std::optional<SavedTerminal>> echoOff(int fd) {
  SavedTerminal saved;
  if (::tcgetattr(fd, &saved.settings) != 0) return std::optional<SavedTerminal>();
  termios quiet = saved.settings;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) {
    return failure(SystemError(NSError::from(errno, "tcsetattr", "Failed to turn echo off")));
  }
  return std::optional<SavedTerminal>(saved);
}

void restore(int fd, const SavedTerminal& saved) {
  if (::tcsetattr(fd, TCSANOW, &saved.settings) != 0) {
    Log::error("Failed to restore original terminal settings: " + NSError::errnoDescription(errno));
  }
}

}  // namespace PasswordPromptDetail

namespace {

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    done += static_cast<std::size_t>(written);
  }
}

// One line without its line end ("\n" or "\r\n": a token file written with CR LF line ends must not
// send its CR as part of the token), read a byte at a time so nothing after the line is consumed (the
// rest of a pipe stays for whoever reads next). None when the input ends before any byte.
std::optional<std::string> ReadLine(int fd) {
  std::string line;
  bool any = false;
  for (;;) {
    char byte = 0;
    const ssize_t got = ::read(fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    any = true;
    if (byte == '\n') {
      if (line.ends_with('\r')) line.pop_back();
      break;
    }
    line.push_back(byte);
  }
  if (!any) return std::nullopt;
  return line;
}

}  // namespace

Result<std::optional<std::string>> readPasswordWithPrompt(const std::string& prompt, int inputFd, int outputFd) {
  return withTerminalEchoOff(inputFd, [&] {
    // Whatever the tool buffered for standard output comes before the prompt.
    std::cout.flush();
    std::fflush(stdout);
    WriteAll(outputFd, prompt);
    return ReadLine(inputFd);
  });
}

}  // namespace QvControlAgent
