#include "Modules/QvControlAgent/Unload/TokenPrompt.h"

#include <algorithm>

#include "CoreUtils/Log.h"
#include "Modules/QvControlAgent/InstallGuard/PasswordPrompt.h"

namespace QvControlAgent {

const std::vector<std::string>& maintenanceTokenFlags() {
  static const std::vector<std::string> flags{"--maintenance-token", "-t"};
  return flags;
}

std::string maintenanceTokenUsage(const std::string& name) {
  std::string usage = name + " [";
  for (std::size_t i = 0; i < maintenanceTokenFlags().size(); ++i) {
    if (i > 0) usage += "|";
    usage += maintenanceTokenFlags()[i];
  }
  return usage + "]";
}

bool asksForToken(const std::vector<std::string>& arguments) {
  return std::ranges::any_of(arguments, [](const std::string& argument) {
    return std::ranges::find(maintenanceTokenFlags(), argument) != maintenanceTokenFlags().end();
  });
}

Result<void> openInstallGuardWithToken(InstallGuard::SysctlCommand command) {
  auto line = readPasswordWithPrompt("Morvek Maintenance Token:");
  if (!line) return failure(line.error());
  if (!*line) return failure(FailedToReadPasswordError());
  auto password = InstallGuard::Password::from(**line);
  if (!password) return failure(password.error());
  Log::info("Waiting for InstallGuard to be ready...");
  if (auto ready = InstallGuard::waitUntilReady(); !ready) return ready;
  if (command == InstallGuard::SysctlCommand::reset) {
    Log::info("Resetting InstallGuard credentials...");
    if (auto reset = InstallGuard::reset(*password); !reset) return reset;
  } else {
    Log::info("Unlocking InstallGuard...");
    if (auto unlocked = InstallGuard::unlock(*password); !unlocked) return unlocked;
  }
  Log::info("Waiting for InstallGuard to be disabled...");
  return InstallGuard::waitUntilDisabled();
}

}  // namespace QvControlAgent
