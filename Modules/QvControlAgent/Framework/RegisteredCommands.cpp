// The tool's commands, one line each, in the order of the help screen. Commands whose own type is not
// part of this build hold their place as UnbuiltCommand.

#include "Modules/QvControlAgent/Diagnose/DiagnoseCommand.h"
#include "Modules/QvControlAgent/Framework/ToolMain.h"
#include "Modules/QvControlAgent/Framework/UnbuiltCommand.h"
#include "Modules/QvControlAgent/GroupingTags/GroupingTagsCommand.h"
#include "Modules/QvControlAgent/Load/LoadCommand.h"
#include "Modules/QvControlAgent/Stats/StatsCommand.h"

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
  commands.push_back(std::make_unique<StatsCommand>());
  commands.push_back(std::make_unique<DiagnoseCommand>());
  commands.push_back(std::make_unique<GroupingTagsCommand>());
  return commands;
}

}  // namespace QvControlAgent
