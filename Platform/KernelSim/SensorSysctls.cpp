#include "Platform/KernelSim/SensorSysctls.h"

#include <cerrno>
#include <cstring>

#include "Platform/KernelSim/KextState.h"
#include "Platform/Sysctl/Sysctl.h"

namespace Platform::KernelSim {
namespace {

std::vector<std::uint8_t> Text(const char* text) { return {text, text + std::strlen(text) + 1}; }

}  // namespace

SensorSysctls::SensorSysctls() : configValue_{1, 0, 0, 0} {
  Platform::Sysctl::SetProvider(kConfigName, {}, [this] { return ConfigValue(); });
  Platform::Sysctl::SetProvider(kInstallGuardName, {}, [this]() -> std::optional<Platform::Sysctl::Bytes> {
    std::lock_guard guard(lock_);
    if (!guardPresent_) return std::nullopt;
    return Text(guardLocked_ ? "Enabled" : "Disabled");
  });
  Platform::Sysctl::SetWriter(kInstallGuardName, [this](std::span<const std::uint8_t> bytes) {
    return WriteGuard(std::string(bytes.begin(), bytes.end()));
  });
}

SensorSysctls::~SensorSysctls() {
  Platform::Sysctl::RemoveValue(kConfigName);
  Platform::Sysctl::RemoveValue(kInstallGuardName);
}

std::optional<std::vector<std::uint8_t>> SensorSysctls::ConfigValue() const {
  std::optional<bool> forced;
  {
    std::lock_guard guard(lock_);
    forced = configForced_;
    if (forced) return *forced ? std::optional(configValue_) : std::nullopt;
  }
  const auto state = KextState::Load();
  if (!state || !state->IsLoaded(kSensorBundleId)) return std::nullopt;
  std::lock_guard guard(lock_);
  return configValue_;
}

int SensorSysctls::WriteGuard(const std::string& text) {
  std::lock_guard guard(lock_);
  guardWrites_.push_back(text);
  if (text.rfind("lock:", 0) == 0) {
    guardLocked_ = true;
    return 0;
  }
  const bool reset = text.rfind("reset:", 0) == 0;
  if (!reset && text.rfind("unlock:", 0) != 0) return EINVAL;
  const std::string token = text.substr(reset ? 6 : 7);
  if (token.empty() || token.size() > kMaxTokenLength || token.find('\0') != std::string::npos) return EINVAL;
  if (!token_ || token != *token_) return EINVAL;
  guardLocked_ = false;
  if (reset) ++resets_;
  return 0;
}

void SensorSysctls::SetConfigValue(std::vector<std::uint8_t> value) {
  std::lock_guard guard(lock_);
  configValue_ = std::move(value);
}

void SensorSysctls::ForceConfigPresent(std::optional<bool> present) {
  std::lock_guard guard(lock_);
  configForced_ = present;
}

void SensorSysctls::SetMaintenanceToken(std::optional<std::string> token) {
  std::lock_guard guard(lock_);
  token_ = std::move(token);
}

void SensorSysctls::SetGuardLocked(bool locked) {
  std::lock_guard guard(lock_);
  guardLocked_ = locked;
}

bool SensorSysctls::GuardLocked() const {
  std::lock_guard guard(lock_);
  return guardLocked_;
}

void SensorSysctls::SetGuardPresent(bool present) {
  std::lock_guard guard(lock_);
  guardPresent_ = present;
}

std::vector<std::string> SensorSysctls::GuardWrites() const {
  std::lock_guard guard(lock_);
  return guardWrites_;
}

std::uint64_t SensorSysctls::GuardResets() const {
  std::lock_guard guard(lock_);
  return resets_;
}

}  // namespace Platform::KernelSim
