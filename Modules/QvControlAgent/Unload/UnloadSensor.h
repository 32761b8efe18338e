#pragma once
// Stopping the sensor: refuse while the install guard is enabled, unload the kernel extensions, then
// shut down morvekd and QVDaemon. The first failure ends it; later steps do not run. unloadSensor is
// also the first step of uninstalling and of applying an update.

#include <string>

#include "Modules/QvControlAgent/Framework/Error.h"

namespace QvControlAgent {

struct KextstatError final : RuntimeError {
  std::string description() const override { return "Failed to list active kexts"; }
};

struct KextUnloadFailure final : RuntimeError {
  std::string msg;
  explicit KextUnloadFailure(std::string text) : msg(std::move(text)) {}
  std::string description() const override { return msg; }
};

Result<void> unloadSensor();
// Up to 5 attempts 5 seconds apart; the error of the last attempt.
Result<void> unloadKext(const std::string& bundleId);
// kextstat's listing names the id (also inside a longer id). KextstatError.
Result<bool> kextIsLoaded(const std::string& bundleId);

}  // namespace QvControlAgent
