#pragma once
// Holds a command's place in the command list (its name, usage, help and visibility) while its own
// type is not part of this build: running it fails with CommandNotBuiltError and changes nothing.

#include <string>

#include "Modules/QvControlAgent/Framework/Command.h"

namespace QvControlAgent {

struct CommandNotBuiltError final : RuntimeError {
  std::string cmd;
  explicit CommandNotBuiltError(std::string command) : cmd(std::move(command)) {}
  std::string description() const override { return "The command " + cmd + " is not available in this build"; }
};

class UnbuiltCommand final : public Command {
 public:
  UnbuiltCommand(std::string name, std::string usage, std::string help, bool hidden = false)
      : name_(std::move(name)), usage_(std::move(usage)), help_(std::move(help)), hidden_(hidden) {}
  std::string name() const override { return name_; }
  std::string usage() const override { return usage_; }
  std::string help() const override { return help_; }
  bool hidden() const override { return hidden_; }
  Result<std::unique_ptr<Action>> parse(const std::vector<std::string>&) const override {
    return failure(CommandNotBuiltError(name_));
  }

 private:
  std::string name_;
  std::string usage_;
  std::string help_;
  bool hidden_;
};

}  // namespace QvControlAgent
