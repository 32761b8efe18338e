#pragma once
// The command "diagnose": gathers the sensor's diagnostics into one compressed archive in a private
// folder (mode 0700) of /tmp.

#include "Modules/QvControlAgent/Framework/Command.h"

namespace QvControlAgent {

class DiagnoseAction final : public Action {
 public:
  // Every gathering step is best effort; the result is the text naming the archive, or the error that
  // ended the command (the work directory could not be made, or tar failed).
  Result<std::string> run() override;
};

class DiagnoseCommand final : public Command {
 public:
  std::string name() const override { return "diagnose"; }
  std::string usage() const override { return "diagnose"; }
  std::string help() const override { return "gathers Morvek sensor diagnostics"; }
  // The arguments are ignored; parsing never fails.
  Result<std::unique_ptr<Action>> parse(const std::vector<std::string>& arguments) const override;
};

}  // namespace QvControlAgent
