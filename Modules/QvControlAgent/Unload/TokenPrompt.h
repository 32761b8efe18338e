#pragma once
// What unload and uninstall share: the token flags of their command lines, and asking for the
// maintenance token and opening the install guard with it.

#include <string>
#include <vector>

#include "Modules/QvControlAgent/Framework/Error.h"
#include "Modules/QvControlAgent/InstallGuard/InstallGuard.h"

namespace QvControlAgent {

// The argument forms that ask for the token prompt, in usage order.
const std::vector<std::string>& maintenanceTokenFlags();
// " [--maintenance-token|-t]" after a command's name.
std::string maintenanceTokenUsage(const std::string& name);
// True when some argument equals one of the flags exactly; other arguments are ignored.
bool asksForToken(const std::vector<std::string>& arguments);

// Reads the token at "Morvek Maintenance Token:", checks its length before the guard is touched,
// waits for the guard, sends `command` (unlock or reset) with it and waits for the guard to open.
Result<void> openInstallGuardWithToken(InstallGuard::SysctlCommand command);

}  // namespace QvControlAgent
