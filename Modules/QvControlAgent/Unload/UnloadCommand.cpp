#include "Modules/QvControlAgent/Unload/UnloadCommand.h"

#include "CoreUtils/Log.h"
#include "Modules/QvControlAgent/Unload/TokenPrompt.h"
#include "Modules/QvControlAgent/Unload/UnloadSensor.h"

namespace QvControlAgent {

Result<std::string> UnloadAction::run() {
  Log::debug("Unloading sensor");
  if (promptForToken) {
    if (auto opened = openInstallGuardWithToken(InstallGuard::SysctlCommand::unlock); !opened) {
      return failure(opened.error());
    }
  }
  if (auto unloaded = unloadSensor(); !unloaded) return failure(unloaded.error());
  return std::string("Morvek sensor is unloaded");
}

std::string UnloadCommand::usage() const { return maintenanceTokenUsage(name()); }

Result<std::unique_ptr<Action>> UnloadCommand::parse(const std::vector<std::string>& arguments) const {
  return std::make_unique<UnloadAction>(asksForToken(arguments));
}

}  // namespace QvControlAgent
