// The tool's commands, one line each, in the order of the help screen. Commands whose own type is not
// part of this build hold their place as UnbuiltCommand.

#include "Modules/QvControlAgent/Framework/ToolMain.h"
#include "Modules/QvControlAgent/Framework/UnbuiltCommand.h"
#include "Modules/QvControlAgent/Load/LoadCommand.h"

namespace QvControlAgent {

std::vector<std::unique_ptr<Command>> registeredCommands() {
  // The maintenance-token spellings of unload and uninstall, as their usage shows them.
  const std::string tokenUsage = " [--maintenance-token|-t]";
  std::vector<std::unique_ptr<Command>> commands;
  commands.push_back(std::make_unique<LoadCommand>());
  commands.push_back(std::make_unique<UnbuiltCommand>(
      "unload", "unload" + tokenUsage, "unload Quorvantine Morvek sensor, optionally prompt for maintenance token"));
  commands.push_back(
      std::make_unique<UnbuiltCommand>("uninstall", "uninstall" + tokenUsage,
                                       "uninstall Quorvantine Morvek sensor, optionally prompt for maintenance token"));
  commands.push_back(std::make_unique<UnbuiltCommand>("apply-update", "apply-update",
                                                      "apply a Quorvantine Morvek sensor update", true));
  commands.push_back(std::make_unique<UnbuiltCommand>("stats", "stats", "display information and statistics"));
  commands.push_back(std::make_unique<UnbuiltCommand>("diagnose", "diagnose", "gathers Morvek sensor diagnostics"));
  commands.push_back(std::make_unique<UnbuiltCommand>(
      "grouping-tags", "grouping-tags [set TAGS|get|clear]",
      "set, get or remove sensor grouping tags. Grouping tags can only contain alphanumeric characters, /, -, and _. "
      "Tags are separated by commas (,)."));
  return commands;
}

}  // namespace QvControlAgent
