#pragma once
// The command "uninstall": resets the install guard with the maintenance token when asked to, stops the
// sensor, removes the two launchd property lists and the install directory, makes the package system
// forget the product's receipts and removes the product's log profiles. Without the token flag it
// never prompts, so QVDaemon can run it without a terminal.

#include <string>
#include <vector>

#include "Modules/QvControlAgent/Framework/Command.h"

namespace QvControlAgent {

struct PackageListingError final : RuntimeError {
  std::string description() const override { return "Failed to list package receipts"; }
};

struct PackageForgetError final : RuntimeError {
  std::string package;
  explicit PackageForgetError(std::string id) : package(std::move(id)) {}
  std::string description() const override { return "Failed to remove package receipt for " + package; }
};

// The installer receipts the product leaves, the only ones uninstalling forgets.
const std::vector<std::string>& knownPackageReceipts();
// The paths removed, in order.
const std::vector<std::string>& uninstallRemovalList();
// The prefix of the product's log-profile names.
inline constexpr const char* kLogProfilePrefix = "com.quorvantine.";

class UninstallAction final : public Action {
 public:
  explicit UninstallAction(bool promptForToken) : promptForToken(promptForToken) {}
  // "Morvek is uninstalled", or the error that ended the work.
  Result<std::string> run() override;
  // Forgets each known receipt that pkgutil lists. PackageListingError, PackageForgetError.
  static Result<void> discardReceipts();
  bool promptForToken;
};

class UninstallCommand final : public Command {
 public:
  std::string name() const override { return "uninstall"; }
  std::string usage() const override;
  std::string help() const override {
    return "uninstall Quorvantine Morvek sensor, optionally prompt for maintenance token";
  }
  // "--maintenance-token" or "-t" anywhere asks for the token; other arguments are ignored.
  Result<std::unique_ptr<Action>> parse(const std::vector<std::string>& arguments) const override;
};

}  // namespace QvControlAgent
