#pragma once
// Starting the sensor: both launchd jobs, the kernel-extension policy check, and the wait for the
// kernel sensor. loadSensor is also the last step of applying an update.

#include <string>

#include "Modules/QvControlAgent/Framework/Error.h"

namespace QvControlAgent {

// The maker's certificate identifier as the policy database stores it.
inline constexpr const char* kMakerTeamId = "Q7V2M9K4R8";
// The sysctl that exists while the kernel sensor is loaded.
inline constexpr const char* kSensorPresenceSysctl = "qv.config";

struct SensorNotLoadedError final : RuntimeError {
  std::string description() const override { return "The kernel sensor failed to load."; }
};

struct KextApprovalError final : RuntimeError {
  std::string bundleID;
  explicit KextApprovalError(std::string id) : bundleID(std::move(id)) {}
  std::string description() const override {
    return "System policy prevents loading of Quorvantine kernel extension ID " + bundleID;
  }
};

// Bootstraps QVDaemon then morvekd, checks the policy, waits for the sensor. Jobs started before a
// failure stay started. LaunchctlBootstrapError, KextApprovalError or SensorNotLoadedError.
Result<void> loadSensor();
// With System Integrity Protection on: a blanket approval for the maker, else every bundle id approved
// by the user or by device management. KextApprovalError.
Result<void> checkKextPolicy();
bool isSIPEnabled();
// Up to 30 attempts one second apart: the size query of "qv.config" succeeds. SensorNotLoadedError.
Result<void> waitUntilSensorIsLoaded();

}  // namespace QvControlAgent
