#include "Modules/QvControlAgent/Unload/UnloadSensor.h"

#include "CoreUtils/Log.h"
#include "Modules/QvControlAgent/InstallGuard/InstallGuard.h"
#include "Modules/QvControlAgent/LaunchDaemons/LaunchDaemons.h"
#include "Modules/QvControlAgent/Utilities/Paths.h"
#include "Modules/QvControlAgent/Utilities/Retrying.h"
#include "Modules/QvControlAgent/Utilities/Subprocess.h"

namespace QvControlAgent {
namespace {

constexpr int kUnloadAttempts = 5;
constexpr double kUnloadPauseSeconds = 5.0;

}  // namespace

Result<bool> kextIsLoaded(const std::string& bundleId) {
  const auto listing = Subprocess::run(std::string(Paths::kextstat), {"-list-only", "-bundle-id", bundleId});
  if (listing.status != 0) return failure(KextstatError());
  return listing.standardOutput.find(bundleId) != std::string::npos;
}

Result<void> unloadKext(const std::string& bundleId) {
  return retrying(kUnloadAttempts, kUnloadPauseSeconds, [&]() -> Result<void> {
    auto loaded = kextIsLoaded(bundleId);
    if (!loaded) return failure(loaded.error());
    if (!*loaded) return {};
    Log::info("Kext " + bundleId + " unloading...");
    const auto unloaded = Subprocess::run(std::string(Paths::kextunload), {"-b", bundleId});
    if (unloaded.status != 0) return failure(KextUnloadFailure(unloaded.standardError));
    auto still = kextIsLoaded(bundleId);
    if (!still) return failure(still.error());
    if (*still) return failure(KextUnloadFailure("Kext " + bundleId + " is still loaded"));
    return {};
  });
}

Result<void> unloadSensor() {
  if (InstallGuard::isEnabled()) {
    return failure(KextUnloadFailure("A maintenance token is required to unload. Specify one with -t."));
  }
  for (const std::string& id : QVBundleIDs()) {
    if (auto unloaded = unloadKext(id); !unloaded) return unloaded;
    Log::info("Kext " + id + " is unloaded");
  }
  for (const LaunchDaemon* daemon : {&LaunchDaemons::morvekd(), &LaunchDaemons::QVDaemon()}) {
    if (auto stopped = daemon->shutdown(); !stopped) return stopped;
    Log::info(daemon->nickname + " is shut down");
  }
  return {};
}

}  // namespace QvControlAgent
