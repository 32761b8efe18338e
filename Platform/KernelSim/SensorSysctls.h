#pragma once
// The kernel sensor's sysctl values, registered in the process's sysctl table (Platform/Sysctl) for as
// long as the object lives:
// - "qv.config": present while the main sensor extension is loaded (by the kext tools' state under the
//   root, or as a test forces it); a size query by name succeeds then, and fails with ENOENT otherwise.
// - "qv.control.installguard": the install guard. A read gives NUL-terminated text, "Enabled" while
//   the guard is locked and "Disabled" while it is open. A write of "unlock:" or "reset:" followed by
//   the maintenance token (1 to 200 bytes, no NUL) opens it when the token is the valid one, and fails
//   with EINVAL otherwise; "lock:" locks it. It may be absent for a while after the extension starts
//   (ENOENT for reads and writes).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Platform::KernelSim {

class SensorSysctls {
 public:
  static constexpr const char* kConfigName = "qv.config";
  static constexpr const char* kInstallGuardName = "qv.control.installguard";
  static constexpr const char* kSensorBundleId = "com.quorvantine.sensor";
  static constexpr std::size_t kMaxTokenLength = 200;

  SensorSysctls();
  ~SensorSysctls();
  SensorSysctls(const SensorSysctls&) = delete;
  SensorSysctls& operator=(const SensorSysctls&) = delete;

  // The value "qv.config" gives while present.
  void SetConfigValue(std::vector<std::uint8_t> value);
  // Overrides the kext state: true present, false absent, nullopt follows the state again.
  void ForceConfigPresent(std::optional<bool> present);

  // The token that opens the guard (none: no token is valid).
  void SetMaintenanceToken(std::optional<std::string> token);
  void SetGuardLocked(bool locked);
  bool GuardLocked() const;
  void SetGuardPresent(bool present);
  // Every write to the guard so far, as written, and how many opened it with "reset:".
  std::vector<std::string> GuardWrites() const;
  std::uint64_t GuardResets() const;

 private:
  // Shared with the registered providers, so a read that took one just before the object went still
  // finds its state.
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace Platform::KernelSim
