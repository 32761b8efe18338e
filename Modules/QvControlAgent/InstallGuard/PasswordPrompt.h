#pragma once
// The maintenance-token prompt: the prompt is written without a line end and one line is read with
// terminal echo off (the line end is still echoed). Input that is no terminal (a pipe, a file) is read
// as it is, after the same prompt.

#include <optional>
#include <string>
#include <utility>

#include "Modules/QvControlAgent/Framework/Error.h"

namespace QvControlAgent {

// Runs `body` with echo off on the terminal `inputFd` and puts the saved settings back afterwards,
// also when the body read nothing. When `inputFd` is no terminal the body runs with nothing changed.
// Failing to turn echo off is a SystemError (function "tcsetattr", detail "Failed to turn echo off")
// and the body does not run; failing to restore it is logged and the body's result still returned.
template <class Body>
auto withTerminalEchoOff(int inputFd, Body&& body) -> Result<decltype(body())>;

// One line of input after `prompt`, its line end stripped; none at end of input. Reads from
// `inputFd` and writes the prompt to `outputFd` (standard input and output for the tool).
Result<std::optional<std::string>> readPasswordWithPrompt(const std::string& prompt, int inputFd = 0,
                                                          int outputFd = 1);

namespace PasswordPromptDetail {
// Saves the terminal settings of `fd` and turns echo off. None when `fd` is no terminal; a SystemError
// when echo cannot be turned off.
struct SavedTerminal;
Result<std::optional<SavedTerminal>> echoOff(int fd);
void restore(int fd, const SavedTerminal& saved);
}  // namespace PasswordPromptDetail

}  // namespace QvControlAgent

#include <signal.h>
#include <termios.h>

namespace QvControlAgent {
namespace PasswordPromptDetail {
struct SavedTerminal {
  termios settings{};
  // The dispositions of the ending signals before echo went off (a signal that ends the tool puts the
  // settings back first).
  struct sigaction previous[4]{};
  bool replaced[4]{};
};
}  // namespace PasswordPromptDetail

template <class Body>
auto withTerminalEchoOff(int inputFd, Body&& body) -> Result<decltype(body())> {
  auto saved = PasswordPromptDetail::echoOff(inputFd);
  if (!saved) return failure(saved.error());
  auto result = body();
  if (*saved) PasswordPromptDetail::restore(inputFd, **saved);
  return result;
}

}  // namespace QvControlAgent
