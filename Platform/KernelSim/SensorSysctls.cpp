#include "Platform/KernelSim/SensorSysctls.h"

#include <cerrno>
#include <cstring>

#include "Platform/KernelSim/KextState.h"
#include "Platform/Sysctl/Sysctl.h"

namespace Platform::KernelSim {
namespace {

std::vector<std::uint8_t> Text(const char* text) { return {text, text + std::strlen(text) + 1}; }

}  // namespace

struct SensorSysctls::State {
  std::optional<std::vector<std::uint8_t>> ConfigValue() const;
  int WriteGuard(const std::string& text);

  mutable std::mutex lock;
  std::vector<std::uint8_t> configValue{1, 0, 0, 0};
  std::optional<bool> configForced;
  std::optional<std::string> token;
  bool guardLocked = true;
  bool guardPresent = true;
  std::vector<std::string> guardWrites;
  std::uint64_t resets = 0;
};

SensorSysctls::SensorSysctls() : state_(std::make_shared<State>()) {
  Platform::Sysctl::SetProvider(kConfigName, {}, [state = state_] { return state->ConfigValue(); });
  Platform::Sysctl::SetProvider(kInstallGuardName, {}, [state = state_]() -> std::optional<Platform::Sysctl::Bytes> {
    std::lock_guard guard(state->lock);
    if (!state->guardPresent) return std::nullopt;
    return Text(state->guardLocked ? "Enabled" : "Disabled");
  });
  Platform::Sysctl::SetWriter(kInstallGuardName, [state = state_](std::span<const std::uint8_t> bytes) {
    return state->WriteGuard(std::string(bytes.begin(), bytes.end()));
  });
}

SensorSysctls::~SensorSysctls() {
  Platform::Sysctl::RemoveValue(kConfigName);
  Platform::Sysctl::RemoveValue(kInstallGuardName);
}

std::optional<std::vector<std::uint8_t>> SensorSysctls::State::ConfigValue() const {
  {
    std::lock_guard guard(lock);
    if (configForced) return *configForced ? std::optional(configValue) : std::nullopt;
  }
  const auto kexts = KextState::Load();
  if (!kexts || !kexts->IsLoaded(kSensorBundleId)) return std::nullopt;
  std::lock_guard guard(lock);
  return configValue;
}

int SensorSysctls::State::WriteGuard(const std::string& text) {
  std::lock_guard guard(lock);
  guardWrites.push_back(text);
  if (text.rfind("lock:", 0) == 0) {
    guardLocked = true;
    return 0;
  }
  const bool reset = text.rfind("reset:", 0) == 0;
  if (!reset && text.rfind("unlock:", 0) != 0) return EINVAL;
  const std::string given = text.substr(reset ? 6 : 7);
  if (given.empty() || given.size() > kMaxTokenLength || given.find('\0') != std::string::npos) return EINVAL;
  if (!token || given != *token) return EINVAL;
  guardLocked = false;
  if (reset) ++resets;
  return 0;
}

void SensorSysctls::SetConfigValue(std::vector<std::uint8_t> value) {
  std::lock_guard guard(state_->lock);
  state_->configValue = std::move(value);
}

void SensorSysctls::ForceConfigPresent(std::optional<bool> present) {
  std::lock_guard guard(state_->lock);
  state_->configForced = present;
}

void SensorSysctls::SetMaintenanceToken(std::optional<std::string> token) {
  std::lock_guard guard(state_->lock);
  state_->token = std::move(token);
}

void SensorSysctls::SetGuardLocked(bool locked) {
  std::lock_guard guard(state_->lock);
  state_->guardLocked = locked;
}

bool SensorSysctls::GuardLocked() const {
  std::lock_guard guard(state_->lock);
  return state_->guardLocked;
}

void SensorSysctls::SetGuardPresent(bool present) {
  std::lock_guard guard(state_->lock);
  state_->guardPresent = present;
}

std::vector<std::string> SensorSysctls::GuardWrites() const {
  std::lock_guard guard(state_->lock);
  return state_->guardWrites;
}

std::uint64_t SensorSysctls::GuardResets() const {
  std::lock_guard guard(state_->lock);
  return state_->resets;
}

}  // namespace Platform::KernelSim
