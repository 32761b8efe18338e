#pragma once
// The command "stats": prints the running sensor daemon's statistics text.

#include "Modules/QvControlAgent/Framework/Command.h"

namespace QvControlAgent {

struct StatsError final : RuntimeError {
  std::string description() const override { return "Error while accessing Morvek service"; }
};

class ServiceStatisticsAction final : public Action {
 public:
  // The daemon's text unchanged (also when empty), or StatsError when it cannot be reached or does not
  // answer within the wait.
  Result<std::string> run() override;
};

class StatsCommand final : public Command {
 public:
  std::string name() const override { return "stats"; }
  std::string usage() const override { return "stats"; }
  std::string help() const override { return "display information and statistics"; }
  // The arguments are ignored; parsing never fails.
  Result<std::unique_ptr<Action>> parse(const std::vector<std::string>& arguments) const override;
};

}  // namespace QvControlAgent
