// The tool's commands, one line each, in the order of the help screen. Commands whose own type is not
// part of this build hold their place as UnbuiltCommand.

#include "Modules/QvControlAgent/Diagnose/DiagnoseCommand.h"
#include "Modules/QvControlAgent/Framework/ToolMain.h"
#include "Modules/QvControlAgent/Framework/UnbuiltCommand.h"
#include "Modules/QvControlAgent/GroupingTags/GroupingTagsCommand.h"
#include "Modules/QvControlAgent/Load/LoadCommand.h"
#include "Modules/QvControlAgent/Stats/StatsCommand.h"
#include "Modules/QvControlAgent/Uninstall/UninstallCommand.h"
#include "Modules/QvControlAgent/Unload/UnloadCommand.h"
#include "Modules/QvControlAgent/Update/ApplyUpdateCommand.h"

namespace QvControlAgent {

std::vector<std::unique_ptr<Command>> registeredCommands() {
  std::vector<std::unique_ptr<Command>> commands;
  commands.push_back(std::make_unique<LoadCommand>());
  commands.push_back(std::make_unique<UnloadCommand>());
  commands.push_back(std::make_unique<UninstallCommand>());
  commands.push_back(std::make_unique<ApplyUpdateCommand>());
  commands.push_back(std::make_unique<StatsCommand>());
  commands.push_back(std::make_unique<DiagnoseCommand>());
  commands.push_back(std::make_unique<GroupingTagsCommand>());
  return commands;
}

}  // namespace QvControlAgent
