#include "Modules/QvControlAgent/Uninstall/UninstallCommand.h"

#include <filesystem>
#include <set>
#include <sstream>
#include <system_error>

#include "CoreUtils/Log.h"
#include "CoreUtils/QVMOSLogConfigProfile.h"
#include "Modules/QvControlAgent/Unload/TokenPrompt.h"
#include "Modules/QvControlAgent/Unload/UnloadSensor.h"
#include "Modules/QvControlAgent/Utilities/Paths.h"
#include "Modules/QvControlAgent/Utilities/Subprocess.h"
#include "Modules/QvControlAgent/Utilities/SystemErrors.h"
#include "Platform/Root/Root.h"

namespace QvControlAgent {
namespace {

namespace fs = std::filesystem;

SystemError FileError(const std::error_code& error, const std::string& path) {
  NSError nsError = NSError::posix(error.value());
  nsError.userInfo[NSFilePathErrorKey] = path;
  return SystemError(std::move(nsError));
}

// Removes the item at the logical `path` with all its contents. Success when nothing is there.
Result<void> RemoveItem(const std::string& path, bool& removed) {
  const fs::path place = Platform::SystemPath(path);
  std::error_code error;
  removed = false;
  if (!fs::exists(fs::symlink_status(place, error))) {
    if (!error || error == std::errc::no_such_file_or_directory) return {};
    return failure(FileError(error, path));
  }
  fs::remove_all(place, error);
  if (error) return failure(FileError(error, path));
  removed = true;
  return {};
}

Result<void> RemoveLogProfiles() {
  const std::string directory = QVMOSLogConfigurationProfileDirectory;
  std::error_code error;
  std::vector<std::string> names;
  for (fs::directory_iterator it(Platform::SystemPath(directory), error), end; !error && it != end;
       it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  if (error) return failure(FileError(error, directory));
  bool removed = false;
  for (const std::string& name : names) {
    if (!name.starts_with(kLogProfilePrefix)) continue;
    if (auto gone = RemoveItem(directory + "/" + name, removed); !gone) return gone;
  }
  return {};
}

}  // namespace

const std::vector<std::string>& knownPackageReceipts() {
  static const std::vector<std::string> receipts{
      "com.quorvantine.morvek.config",
      "com.quorvantine.morvek.sensor",
      "com.quorvantine.macMorvekSensor.com.quorvantine.userdaemon.pkg",
      "com.quorvantine.macMorvekSensor.QVDaemon.pkg",
      "com.quorvantine.macMorvekSensor.QvLoader.pkg",
      "com.quorvantine.macMorvekSensor.ECB.pkg",
      "com.quorvantine.macMorvekSensor.load.pkg",
      "com.quorvantine.macMorvekSensor.keel.pkg",
      "com.quorvantine.macMorvekSensor.uninstall.pkg",
      "com.quorvantine.macMorvekSensor.unload.pkg",
      "com.quorvantine.sensor",
      "com.quorvantine.morvekhost.config",
      "com.quorvantine.morvekhost.sensor",
  };
  return receipts;
}

const std::vector<std::string>& uninstallRemovalList() {
  static const std::vector<std::string> paths{std::string(Paths::qvdaemonPlist), std::string(Paths::morvekdPlist),
                                              std::string(Paths::quorvantineDir)};
  return paths;
}

Result<void> UninstallAction::discardReceipts() {
  const auto listing = Subprocess::run(std::string(Paths::pkgutil), {"--pkgs"});
  if (listing.status != 0) return failure(PackageListingError());
  std::set<std::string> listed;
  std::istringstream lines(listing.standardOutput);
  for (std::string line; std::getline(lines, line);) listed.insert(line);
  for (const std::string& id : knownPackageReceipts()) {
    if (!listed.contains(id)) continue;
    if (Subprocess::run(std::string(Paths::pkgutil), {"--forget", id}).status != 0) {
      return failure(PackageForgetError(id));
    }
    Log::info("Removed receipt for " + id);
  }
  return {};
}

Result<std::string> UninstallAction::run() {
  Log::debug("Uninstalling sensor");
  if (promptForToken) {
    if (auto opened = openInstallGuardWithToken(InstallGuard::SysctlCommand::reset); !opened) {
      return failure(opened.error());
    }
  }
  if (auto unloaded = unloadSensor(); !unloaded) return failure(unloaded.error());
  Log::info("Sensor is unloaded");
  for (const std::string& path : uninstallRemovalList()) {
    bool removed = false;
    auto gone = RemoveItem(path, removed);
    if (!gone) {
      Log::warn("Failed to remove " + path + ": " + gone.error().description());
      return failure(gone.error());
    }
    if (removed) Log::info("Removed " + path);
  }
  if (auto discarded = discardReceipts(); !discarded) return failure(discarded.error());
  if (auto profiles = RemoveLogProfiles(); !profiles) return failure(profiles.error());
  return std::string("Morvek is uninstalled");
}

std::string UninstallCommand::usage() const { return maintenanceTokenUsage(name()); }

Result<std::unique_ptr<Action>> UninstallCommand::parse(const std::vector<std::string>& arguments) const {
  return std::make_unique<UninstallAction>(asksForToken(arguments));
}

}  // namespace QvControlAgent
