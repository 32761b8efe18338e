#pragma once
// The kernel sensor's install guard, a lock on unloading and removing the sensor that the maintenance
// token opens. It is the sysctl "qv.control.installguard": reading it tells whether the guard is
// enabled, writing "<command>:<token>" locks, unlocks or resets it. The token is checked by the kernel;
// the tool keeps no guard state and asks the sysctl every time.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Modules/QvControlAgent/Framework/Error.h"

namespace QvControlAgent {

struct FailedToReadPasswordError final : RuntimeError {
  std::string description() const override { return "Failed to read password"; }
};
struct InvalidPasswordError final : RuntimeError {
  std::string description() const override { return "Maintenance token is incorrect"; }
};
struct InstallGuardNotReadyError final : RuntimeError {
  std::string description() const override { return "InstallGuard is not ready"; }
};
struct InstallGuardNotDisabled final : RuntimeError {
  std::string description() const override { return "InstallGuard is still enabled"; }
};
struct UnexpectedError final : RuntimeError {
  std::string operation;
  std::string reason;
  UnexpectedError(std::string op, std::string why) : operation(std::move(op)), reason(std::move(why)) {}
  std::string description() const override { return "Unexpected error in " + operation + ": " + reason; }
};

struct InstallGuard {
  static constexpr const char* kSysctlName = "qv.control.installguard";
  static constexpr std::size_t kMaxPasswordBytes = 200;

  enum class SysctlCommand { lock, unlock, reset };

  // The maintenance token: the UTF-8 bytes of the typed text, 1 to 200 of them, no terminator.
  struct Password {
    std::vector<std::uint8_t> bytes;
    // InvalidPasswordError for an empty text or one of more than 200 bytes.
    static Result<Password> from(const std::string& text);
  };

  // True exactly when the guard reads "Enabled"; a guard that cannot be read is not enabled.
  static bool isEnabled();
  // Up to 30 attempts one second apart until the guard sysctl exists. InstallGuardNotReadyError.
  static Result<void> waitUntilReady();
  // Writes the command's name, ":" and the token bytes. EINVAL (a refused token) gives
  // InvalidPasswordError, any other failure UnexpectedError("sysctl", reason).
  static Result<void> send(SysctlCommand command, const std::optional<Password>& password);
  static Result<void> unlock(const Password& password);
  static Result<void> reset(const Password& password);
  // Up to 3 reads one second apart until the guard is not enabled. InstallGuardNotDisabled.
  static Result<void> waitUntilDisabled();
};

// The text of a command as the guard takes it: "lock", "unlock" or "reset".
std::string commandText(InstallGuard::SysctlCommand command);

}  // namespace QvControlAgent
