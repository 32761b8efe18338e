#pragma once
// The errors of applying an update.

#include <string>

#include "Modules/QvControlAgent/Framework/Error.h"

namespace QvControlAgent {

struct FailedToUpdateError final : RuntimeError {
  std::string msg;
  explicit FailedToUpdateError(std::string text) : msg(std::move(text)) {}
  std::string description() const override { return "Failed to update Morvek Sensor files: " + msg; }
};

struct NoUpdateAvailableError final : RuntimeError {
  std::string fileName;
  explicit NoUpdateAvailableError(std::string name) : fileName(std::move(name)) {}
  std::string description() const override { return "No update available for " + fileName; }
};

// The build number names files in the install directory, so only digits are taken: anything else
// (a "../", a separator) could name files outside it.
struct InvalidBuildNumberError final : RuntimeError {
  std::string buildNumber;
  explicit InvalidBuildNumberError(std::string number) : buildNumber(std::move(number)) {}
  std::string description() const override { return "Invalid build number: \"" + buildNumber + "\""; }
};

}  // namespace QvControlAgent
