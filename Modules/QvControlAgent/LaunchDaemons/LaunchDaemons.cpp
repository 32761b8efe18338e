#include "Modules/QvControlAgent/LaunchDaemons/LaunchDaemons.h"

#include "CoreUtils/Log.h"
#include "Modules/QvControlAgent/Utilities/Paths.h"
#include "Modules/QvControlAgent/Utilities/Retrying.h"
#include "Modules/QvControlAgent/Utilities/Subprocess.h"
#include "Platform/Root/Root.h"

namespace QvControlAgent {
namespace {

constexpr int kConfirmAttempts = 3;
constexpr double kConfirmPauseSeconds = 15.0;

int Launchctl(std::vector<std::string> arguments) {
  return Subprocess::run(std::string(Paths::launchctl), std::move(arguments)).status;
}

// What "print" says of the job: loaded, absent, or nothing (launchctl could not be started or a signal
// ended it, so its status is no answer).
enum class PrintAnswer { loaded, absent, none };

PrintAnswer Print(const LaunchDaemon& daemon) {
  const auto printed = Subprocess::run(std::string(Paths::launchctl), {"print", daemon.serviceTarget()});
  if (printed.status == LaunchctlStatus::kSuccess) return PrintAnswer::loaded;
  return printed.exited ? PrintAnswer::absent : PrintAnswer::none;
}

}  // namespace

Result<void> LaunchDaemon::bootstrap() const {
  if (Launchctl({"print", serviceTarget()}) == LaunchctlStatus::kSuccess) return {};
  Log::info("Bootstrapping " + nickname + "...");
  // launchctl reads the property list itself: it gets the file's real place under the root prefix.
  if (Launchctl({"bootstrap", "system", Platform::SystemPath(servicePath)}) != LaunchctlStatus::kSuccess) {
    return failure(LaunchctlBootstrapError(*this));
  }
  return {};
}

Result<void> LaunchDaemon::shutdown() const {
  // A job that may still run is never reported as gone.
  switch (Print(*this)) {
    case PrintAnswer::absent:
      return {};
    case PrintAnswer::none:
      return failure(LaunchctlBootoutError(*this));
    case PrintAnswer::loaded:
      break;
  }
  Log::info("Shutting down launch daemon service " + serviceTarget() + " ...");
  const int status = Launchctl({"bootout", serviceTarget()});
  if (status != LaunchctlStatus::kSuccess && status != LaunchctlStatus::kRemovalInProgress) {
    return failure(LaunchctlBootoutError(*this));
  }
  // Gone only when a further bootout finds no such job; a 0 means launchd still had it.
  return retrying(kConfirmAttempts, kConfirmPauseSeconds, [this]() -> Result<void> {
    if (Launchctl({"bootout", serviceTarget()}) != LaunchctlStatus::kNoSuchProcess) {
      return failure(LaunchctlBootoutError(*this));
    }
    return {};
  });
}

const LaunchDaemon& LaunchDaemons::QVDaemon() {
  static const LaunchDaemon daemon{"QVDaemon", "com.quorvantine.userdaemon", std::string(Paths::qvdaemonPlist),
                                   Paths::qvdaemon(), Paths::newQVDaemon()};
  return daemon;
}

const LaunchDaemon& LaunchDaemons::morvekd() {
  static const LaunchDaemon daemon{"morvekd", "com.quorvantine.morvekd", std::string(Paths::morvekdPlist),
                                   Paths::morvekd(), Paths::newMorvekd()};
  return daemon;
}

const std::vector<LaunchDaemon>& LaunchDaemons::all() {
  static const std::vector<LaunchDaemon> daemons{QVDaemon(), morvekd()};
  return daemons;
}

}  // namespace QvControlAgent
