#include "Modules/QvControlAgent/Load/LoadSensor.h"

#include <cstddef>
#include <ranges>
#include <string_view>

#include "CoreUtils/Log.h"
#include "Modules/QvControlAgent/LaunchDaemons/LaunchDaemons.h"
#include "Modules/QvControlAgent/Utilities/Paths.h"
#include "Modules/QvControlAgent/Utilities/Retrying.h"
#include "Modules/QvControlAgent/Utilities/Subprocess.h"
#include "Platform/Sysctl/Sysctl.h"

namespace QvControlAgent {
namespace {

constexpr int kSensorWaitAttempts = 30;
constexpr double kSensorWaitPauseSeconds = 1.0;

std::string_view Trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The database answers a query with one line per matching row; a database that cannot be read
// prints nothing, which counts as no match.
bool PolicyHasRow(const std::string& query) {
  return !Subprocess::run(std::string(Paths::sqlite3), {Paths::kextPolicyDbUnderRoot(), query}).standardOutput.empty();
}

}  // namespace

Result<void> loadSensor() {
  for (const LaunchDaemon& daemon : LaunchDaemons::all()) {
    if (auto started = daemon.bootstrap(); !started) return started;
    Log::info(daemon.nickname + " is bootstrapped");
  }
  if (auto approved = checkKextPolicy(); !approved) return approved;
  Log::info("Quorvantine kexts are approved");
  if (auto loaded = waitUntilSensorIsLoaded(); !loaded) return loaded;
  Log::info("Sensor is loaded");
  return {};
}

bool isSIPEnabled() {
  const auto status = Subprocess::run(std::string(Paths::csrutil), {"status"});
  if (Trimmed(status.standardOutput).ends_with("enabled.")) {
    Log::debug("SIP is enabled");
    return true;
  }
  Log::debug("SIP is disabled");
  return false;
}

Result<void> checkKextPolicy() {
  if (!isSIPEnabled()) return {};
  if (PolicyHasRow(std::string("select * from kext_policy_mdm where team_id='") + kMakerTeamId +
                   "' and allowed=1 and bundle_id is null")) {
    return {};
  }
  Log::debug("No blanket approval for Quorvantine team id in kext_policy_mdm table. Checking for each bundle id.");
  for (const std::string& id : QVBundleIDs() | std::views::reverse) {
    if (PolicyHasRow("select * from kext_policy where bundle_id='" + id + "' and allowed=1")) continue;
    if (PolicyHasRow("select * from kext_policy_mdm where bundle_id='" + id + "' and allowed=1")) continue;
    return failure(KextApprovalError(id));
  }
  return {};
}

Result<void> waitUntilSensorIsLoaded() {
  return retrying(kSensorWaitAttempts, kSensorWaitPauseSeconds, []() -> Result<void> {
    std::size_t size = 0;
    if (Platform::Sysctl::ByName(kSensorPresenceSysctl, nullptr, &size) != 0) return failure(SensorNotLoadedError());
    return {};
  });
}

}  // namespace QvControlAgent
