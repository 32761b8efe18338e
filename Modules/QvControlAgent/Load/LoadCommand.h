#pragma once
// The command "load": starts the sensor.

#include "Modules/QvControlAgent/Framework/Command.h"

namespace QvControlAgent {

class LoadAction final : public Action {
 public:
  // "Morvek sensor is loaded", or the error of loadSensor.
  Result<std::string> run() override;
};

class LoadCommand final : public Command {
 public:
  std::string name() const override { return "load"; }
  std::string usage() const override { return "load"; }
  std::string help() const override { return "load Quorvantine Morvek sensor"; }
  // The arguments are ignored; parsing never fails.
  Result<std::unique_ptr<Action>> parse(const std::vector<std::string>& arguments) const override;
};

}  // namespace QvControlAgent
