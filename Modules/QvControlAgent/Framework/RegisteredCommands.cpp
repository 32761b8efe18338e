// The tool's commands, one line each, in the order of the help screen. Commands whose own type is not
// part of this build hold their place as UnbuiltCommand.

#include "Modules/QvControlAgent/Framework/ToolMain.h"
#include "Modules/QvControlAgent/Framework/UnbuiltCommand.h"
#include "Modules/QvControlAgent/Load/LoadCommand.h"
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
  commands.push_back(std::make_unique<UnbuiltCommand>("stats", "stats", "display information and statistics"));
  commands.push_back(std::make_unique<UnbuiltCommand>("diagnose", "diagnose", "gathers Morvek sensor diagnostics"));
  commands.push_back(std::make_unique<UnbuiltCommand>(
      "grouping-tags", "grouping-tags [set TAGS|get|clear]",
      "set, get or remove sensor grouping tags. Grouping tags can only contain alphanumeric characters, /, -, and _. "
      "Tags are separated by commas (,)."));
  return commands;
}

}  // namespace QvControlAgent
