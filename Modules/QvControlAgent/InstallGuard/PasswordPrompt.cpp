#include "Modules/QvControlAgent/InstallGuard/PasswordPrompt.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <iterator>

#include "CoreUtils/Log.h"
#include "Modules/QvControlAgent/Utilities/SystemErrors.h"

namespace QvControlAgent {
namespace {

// The signals that end the tool while the token is typed (Ctrl-C, Ctrl-\\, a kill, a hang-up).
constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
static_assert(std::size(kEndingSignals) == std::size(PasswordPromptDetail::SavedTerminal{}.replaced));

// While echo is off: the terminal and the settings to put back, for the signal handler.
volatile std::sig_atomic_t gEchoOffFd = -1;
termios gSettingsToRestore{};

// Puts the terminal's settings back, then lets the signal end the tool as it would have (it is blocked
// while its handler runs, so it is delivered, with the default action, once the handler returns).
extern "C" void RestoreTerminalAndEnd(int signo) {
  if (const int fd = gEchoOffFd; fd >= 0) ::tcsetattr(fd, TCSANOW, &gSettingsToRestore);
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  ::sigemptyset(&byDefault.sa_mask);
  ::sigaction(signo, &byDefault, nullptr);
  ::raise(signo);
}

void RestoreDispositions(const PasswordPromptDetail::SavedTerminal& saved) {
  gEchoOffFd = -1;
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (saved.replaced[i]) ::sigaction(kEndingSignals[i], &saved.previous[i], nullptr);
  }
}

}  // namespace

namespace PasswordPromptDetail {

Result<std::optional<SavedTerminal>> echoOff(int fd) {
  SavedTerminal saved;
  if (::tcgetattr(fd, &saved.settings) != 0) return std::optional<SavedTerminal>();
  termios quiet = saved.settings;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  // The handlers come first, so no moment passes with echo off and nothing to turn it back on. A
  // signal the tool was started ignoring stays ignored.
  gSettingsToRestore = saved.settings;
  gEchoOffFd = fd;
  struct sigaction restoring {};
  restoring.sa_handler = RestoreTerminalAndEnd;
  ::sigemptyset(&restoring.sa_mask);
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (::sigaction(kEndingSignals[i], nullptr, &saved.previous[i]) != 0) continue;
    if (saved.previous[i].sa_handler == SIG_IGN) continue;
    saved.replaced[i] = ::sigaction(kEndingSignals[i], &restoring, nullptr) == 0;
  }
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) {
    const int error = errno;
    RestoreDispositions(saved);
    return failure(SystemError(NSError::from(error, "tcsetattr", "Failed to turn echo off")));
  }
  return std::optional<SavedTerminal>(saved);
}

void restore(int fd, const SavedTerminal& saved) {
  const bool restored = ::tcsetattr(fd, TCSANOW, &saved.settings) == 0;
  const int error = errno;
  RestoreDispositions(saved);
  if (!restored) Log::error("Failed to restore original terminal settings: " + NSError::errnoDescription(error));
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

// Bytes of a line kept at most: far more than any token (200 bytes), so a longer line is still refused
// as one, and input that never ends its line is neither kept whole nor waited on for good.
constexpr std::size_t kLongestLine = 4096;

// One line without its line end ("\n" or "\r\n": a token file written with CR LF line ends must not
// send its CR as part of the token), read a byte at a time so nothing after the line is consumed (the
// rest of a pipe stays for whoever reads next); at most kLongestLine bytes of it. None when the input
// ends before any byte.
std::optional<std::string> ReadLine(int fd) {
  std::string line;
  bool any = false;
  while (line.size() < kLongestLine) {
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
