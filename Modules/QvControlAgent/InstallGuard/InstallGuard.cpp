#include "Modules/QvControlAgent/InstallGuard/InstallGuard.h"

#include <cerrno>
#include <cstddef>

#include "CoreUtils/Log.h"
#include "Modules/QvControlAgent/InstallGuard/Sysctl.h"
#include "Modules/QvControlAgent/Utilities/Retrying.h"
#include "Modules/QvControlAgent/Utilities/SystemErrors.h"
#include "Platform/Sysctl/Sysctl.h"

namespace QvControlAgent {
namespace {

constexpr int kReadyAttempts = 30;
constexpr int kDisabledAttempts = 3;
constexpr double kPauseSeconds = 1.0;

}  // namespace

std::string commandText(InstallGuard::SysctlCommand command) {
  switch (command) {
    case InstallGuard::SysctlCommand::lock:
      return "lock";
    case InstallGuard::SysctlCommand::unlock:
      return "unlock";
    case InstallGuard::SysctlCommand::reset:
      return "reset";
  }
  return "lock";
}

Result<InstallGuard::Password> InstallGuard::Password::from(const std::string& text) {
  if (text.empty() || text.size() > kMaxPasswordBytes) return failure(InvalidPasswordError());
  return Password{std::vector<std::uint8_t>(text.begin(), text.end())};
}

bool InstallGuard::isEnabled() {
  auto value = Sysctl{kSysctlName}.get();
  return value.has_value() && *value == "Enabled";
}

Result<void> InstallGuard::waitUntilReady() {
  return retrying(kReadyAttempts, kPauseSeconds, []() -> Result<void> {
    std::size_t size = 0;
    if (Platform::Sysctl::ByName(kSysctlName, nullptr, &size) != 0) return failure(InstallGuardNotReadyError());
    return {};
  });
}

Result<void> InstallGuard::send(SysctlCommand command, const std::optional<Password>& password) {
  const std::string text = commandText(command) + ":";
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  if (password) bytes.insert(bytes.end(), password->bytes.begin(), password->bytes.end());
  auto written = Sysctl{kSysctlName}.set(bytes);
  if (written) return {};
  const SystemError* system = written.error().as<SystemError>();
  const int code = system != nullptr ? static_cast<int>(system->error.code) : 0;
  if (code == EINVAL) return failure(InvalidPasswordError());
  return failure(UnexpectedError("sysctl", NSError::errnoDescription(code)));
}

Result<void> InstallGuard::unlock(const Password& password) {
  if (auto sent = send(SysctlCommand::unlock, password); !sent) return sent;
  Log::info("Maintenance token accepted");
  return {};
}

Result<void> InstallGuard::reset(const Password& password) {
  if (auto sent = send(SysctlCommand::reset, password); !sent) return sent;
  Log::info("Maintenance token reset");
  return {};
}

Result<void> InstallGuard::waitUntilDisabled() {
  return retrying(kDisabledAttempts, kPauseSeconds, []() -> Result<void> {
    if (isEnabled()) return failure(InstallGuardNotDisabled());
    return {};
  });
}

}  // namespace QvControlAgent
