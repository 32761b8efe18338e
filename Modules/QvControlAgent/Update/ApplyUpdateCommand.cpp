#include "Modules/QvControlAgent/Update/ApplyUpdateCommand.h"

#include <algorithm>
#include <filesystem>

#include "CoreUtils/Log.h"
#include "Modules/QvControlAgent/LaunchDaemons/LaunchDaemons.h"
#include "Modules/QvControlAgent/Load/LoadSensor.h"
#include "Modules/QvControlAgent/Unload/UnloadSensor.h"
#include "Modules/QvControlAgent/Update/ApplyUpdateErrors.h"
#include "Modules/QvControlAgent/Update/UpdateFiles.h"
#include "Modules/QvControlAgent/Utilities/Paths.h"
#include "Modules/QvControlAgent/Utilities/Subprocess.h"
#include "Modules/QvControlAgent/Utilities/SystemErrors.h"
#include "Platform/Root/Root.h"

namespace QvControlAgent {
namespace {

constexpr const char* kSuccessText = "Morvek sensor update applied successfully";

bool IsBuildNumber(const std::string& text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The platform's text for an error: a file error's system message; another error of the tool keeps
// its description.
std::string LocalizedDescription(const AnyError& error) {
  if (const auto* system = error.as<SystemError>()) return system->error.localizedDescription();
  return error.description();
}

// Stop, swap, load again whatever the swap did, then report: a load failure first, else the swap's.
Result<std::string> UnloadSwapLoad(const auto& swap, bool reportLoad) {
  if (auto unloaded = unloadSensor(); !unloaded) return failure(unloaded.error());
  if (reportLoad) Log::info("Unloaded Sensor");
  const Result<void> swapped = swap();
  if (auto loaded = loadSensor(); !loaded) return failure(loaded.error());
  if (!swapped) {
    if (reportLoad) Log::info("Loaded old sensor due to update error");
    return failure(swapped.error());
  }
  if (reportLoad) Log::info("Loaded new sensor");
  return std::string(kSuccessText);
}

}  // namespace

ApplyUpdateAction::ApplyUpdateAction(std::string number)
    : buildNumber(std::move(number)),
      ecbModule(Paths::ecbModulePrefix() + buildNumber + std::string(Paths::moduleSuffix)),
      qvScriptsModule(Paths::qvScriptsModulePrefix() + buildNumber + std::string(Paths::moduleSuffix)),
      qvDaemonModule(Paths::qvDaemonModulePrefix() + buildNumber + std::string(Paths::moduleSuffix)),
      pkgModule(Paths::pkgPrefix() + buildNumber + std::string(Paths::moduleSuffix)),
      pkg(Paths::pkgPrefix() + buildNumber + std::string(Paths::pkgSuffix)) {
  Log::info("Initializing update for build number " + buildNumber);
}

Result<std::string> ApplyUpdateAction::run() {
  Log::info("Starting sensor update");
  if (!IsBuildNumber(buildNumber)) return failure(InvalidBuildNumberError(buildNumber));
  const bool packageRoute = UpdateFiles::exists(pkgModule);
  if (!packageRoute) {
    for (const std::string* path : {&ecbModule, &qvScriptsModule, &qvDaemonModule}) {
      if (!UpdateFiles::exists(*path)) {
        return failure(NoUpdateAvailableError(std::filesystem::path(*path).lexically_normal().string()));
      }
    }
  }
  Log::debug("All files needed for update are present");
  return UnloadSwapLoad([&] { return packageRoute ? updateWithPkg() : updateAllSensorFiles(); }, true);
}

Result<void> ApplyUpdateAction::updateWithPkg() const {
  if (auto copied = UpdateFiles::copyReplacing(pkgModule, pkg); !copied) {
    Log::debug("Failed to copy " + pkgModule + " to " + pkg + ": " + copied.error().description());
    return failure(FailedToUpdateError(LocalizedDescription(copied.error())));
  }
  const auto installed = Subprocess::run(std::string(Paths::installer),
                                         {"-package", Platform::SystemPath(pkg), "-target", Platform::SystemPath("/")});
  if (installed.status != 0) return failure(FailedToUpdateError(installed.standardOutput + installed.standardError));
  Log::debug("Package installed");
  return {};
}

Result<void> ApplyUpdateAction::swapModuleFiles() const {
  if (auto regular = UpdateFiles::checkRegular(qvScriptsModule); !regular) return regular;
  if (auto cleared = UpdateFiles::removeLinks(std::string(Paths::quorvantineDir)); !cleared) return cleared;
  const auto untarred = Subprocess::run(std::string(Paths::tar), {"-xf", Platform::SystemPath(qvScriptsModule), "-C",
                                                                  Platform::SystemPath(Paths::quorvantineDir)});
  if (untarred.status != 0) return failure(FailedToUpdateError(untarred.standardOutput + untarred.standardError));
  Log::debug("QvScripts untarred");
  if (auto moved = UpdateFiles::replace(LaunchDaemons::QVDaemon().executablePath, qvDaemonModule); !moved) {
    return moved;
  }
  Log::debug("QVDaemon updated");
  const LaunchDaemon& morvekd = LaunchDaemons::morvekd();
  if (auto moved = UpdateFiles::replace(morvekd.executablePath, morvekd.updatePath); !moved) return moved;
  Log::debug("morvekd updated");
  if (UpdateFiles::exists(Paths::loader())) {
    if (auto moved = UpdateFiles::replace(Paths::oldLoader(), Paths::loader()); !moved) return moved;
    if (auto old = UpdateFiles::read(Paths::oldLoader()); old && (old->empty() || old->back() != 0)) {
      Log::warn("Previous loader config was not null terminated. Fixing.");
      old->push_back(0);
      if (auto written = UpdateFiles::write(Paths::oldLoader(), *old); !written) return written;
    }
  }
  std::vector<std::uint8_t> config(ecbModule.begin(), ecbModule.end());
  config.push_back(0);
  if (auto written = UpdateFiles::write(Paths::loader(), config); !written) return written;
  Log::debug("loader and old loader configs updated");
  return {};
}

Result<void> ApplyUpdateAction::updateAllSensorFiles() const {
  auto swapped = swapModuleFiles();
  if (swapped) return {};
  Log::debug(swapped.error().description());
  // The tool's own update error (tar's output) stands as it is.
  if (swapped.error().as<FailedToUpdateError>() != nullptr) return swapped;
  return failure(FailedToUpdateError(LocalizedDescription(swapped.error())));
}

Result<void> updateSensorFiles() {
  auto fail = [](const AnyError& error) { return failure(FailedToUpdateError(LocalizedDescription(error))); };
  for (const LaunchDaemon& daemon : LaunchDaemons::all()) {
    if (auto moved = UpdateFiles::replace(daemon.executablePath, daemon.updatePath); !moved) {
      return fail(moved.error());
    }
    Log::info(daemon.nickname + " is updated");
  }
  const std::string& plist = LaunchDaemons::morvekd().servicePath;
  if (auto moved = UpdateFiles::replace(plist, Paths::newMorvekdPlist()); !moved) return fail(moved.error());
  Log::info(plist + " is updated");
  return {};
}

Result<std::string> ApplyUpdateLegacyAction::run() {
  Log::debug("Applying legacy sensor update");
  for (const LaunchDaemon& daemon : LaunchDaemons::all()) {
    if (!UpdateFiles::exists(daemon.updatePath)) return failure(NoUpdateAvailableError(daemon.nickname));
  }
  if (!UpdateFiles::exists(Paths::newMorvekdPlist())) {
    return failure(NoUpdateAvailableError(std::filesystem::path(Paths::newMorvekdPlist()).filename().string()));
  }
  return UnloadSwapLoad([] { return updateSensorFiles(); }, false);
}

Result<std::unique_ptr<Action>> ApplyUpdateCommand::parse(const std::vector<std::string>& arguments) const {
  if (arguments.empty()) return std::make_unique<ApplyUpdateLegacyAction>();
  return std::make_unique<ApplyUpdateAction>(arguments.front());
}

}  // namespace QvControlAgent
