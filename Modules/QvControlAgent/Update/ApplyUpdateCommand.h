#pragma once
// The hidden command "apply-update": replaces the installed sensor files by those of a new build and
// restarts the sensor. With a build number the update is the per-build module files or one installer
// package in the install directory; without one, the legacy ".new" files beside the installed ones.
// The sensor is always loaded again after it was stopped, also when the swap failed; files are never
// restored.

#include <string>

#include "Modules/QvControlAgent/Framework/Command.h"

namespace QvControlAgent {

class ApplyUpdateAction final : public Action {
 public:
  // Logs "Initializing update for build number <b>".
  explicit ApplyUpdateAction(std::string buildNumber);
  // "Morvek sensor update applied successfully", or the error that ended the work.
  Result<std::string> run() override;
  // The package route: the package copied into place and run through the installer.
  Result<void> updateWithPkg() const;
  // The module route: scripts unpacked, QVDaemon and morvekd replaced, the loader configs written.
  Result<void> updateAllSensorFiles() const;

  std::string buildNumber;
  std::string ecbModule;
  std::string qvScriptsModule;
  std::string qvDaemonModule;
  std::string pkgModule;
  std::string pkg;

 private:
  Result<void> swapModuleFiles() const;
};

class ApplyUpdateLegacyAction final : public Action {
 public:
  Result<std::string> run() override;
};

// The legacy swap: each daemon's ".new" executable and the new morvekd property list into place.
Result<void> updateSensorFiles();

class ApplyUpdateCommand final : public Command {
 public:
  std::string name() const override { return "apply-update"; }
  std::string usage() const override { return "apply-update"; }
  std::string help() const override { return "apply a Quorvantine Morvek sensor update"; }
  bool hidden() const override { return true; }
  // The first argument is the build number (later ones are ignored); none selects the legacy update.
  Result<std::unique_ptr<Action>> parse(const std::vector<std::string>& arguments) const override;
};

}  // namespace QvControlAgent
