#pragma once
// The usage errors of the command-line framework itself.

#include <string>

#include "Modules/QvControlAgent/Framework/Error.h"

namespace QvControlAgent {

struct InvalidArgumentsError final : UsageError {
  std::string msg;
  explicit InvalidArgumentsError(std::string message) : msg(std::move(message)) {}
  std::string description() const override { return msg; }
};

struct CommandNotFound final : UsageError {
  std::string cmd;
  explicit CommandNotFound(std::string command) : cmd(std::move(command)) {}
  std::string description() const override { return "Command not found: " + cmd; }
};

}  // namespace QvControlAgent
