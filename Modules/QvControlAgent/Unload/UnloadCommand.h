#pragma once
// The command "unload": opens the install guard with the maintenance token when asked to, then stops
// the sensor.

#include "Modules/QvControlAgent/Framework/Command.h"

namespace QvControlAgent {

class UnloadAction final : public Action {
 public:
  explicit UnloadAction(bool promptForToken) : promptForToken(promptForToken) {}
  // "Morvek sensor is unloaded", or the error that ended the work.
  Result<std::string> run() override;
  bool promptForToken;
};

class UnloadCommand final : public Command {
 public:
  std::string name() const override { return "unload"; }
  std::string usage() const override;
  std::string help() const override {
    return "unload Quorvantine Morvek sensor, optionally prompt for maintenance token";
  }
  // "--maintenance-token" or "-t" anywhere asks for the token; other arguments are ignored.
  Result<std::unique_ptr<Action>> parse(const std::vector<std::string>& arguments) const override;
};

}  // namespace QvControlAgent
