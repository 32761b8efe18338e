#pragma once
// The sensor's two launchd jobs in the system domain, and starting or stopping one through launchctl.
// Whether a job is loaded is always asked of launchd; the tool keeps no state.

#include <string>
#include <vector>

#include "Modules/QvControlAgent/Framework/Error.h"

namespace QvControlAgent {

struct LaunchDaemon {
  std::string nickname;        // used in messages; also the text form
  std::string serviceName;     // the launchd label
  std::string servicePath;     // the job's property list
  std::string executablePath;  // the installed executable
  std::string updatePath;      // where an update stages the new executable

  std::string description() const { return nickname; }
  // "system/" and the label.
  std::string serviceTarget() const { return "system/" + serviceName; }

  // Starts the job unless launchd has it; LaunchctlBootstrapError.
  Result<void> bootstrap() const;
  // Stops the job if launchd has it and waits until it is gone; LaunchctlBootoutError.
  Result<void> shutdown() const;
};

struct LaunchDaemons {
  static const LaunchDaemon& QVDaemon();
  static const LaunchDaemon& morvekd();
  // QVDaemon first, then morvekd: the order in which loading walks them.
  static const std::vector<LaunchDaemon>& all();
};

struct LaunchctlBootstrapError final : RuntimeError {
  LaunchDaemon daemon;
  explicit LaunchctlBootstrapError(LaunchDaemon d) : daemon(std::move(d)) {}
  std::string description() const override {
    return "Failed to bootstrap launch daemon service " + daemon.serviceTarget();
  }
};

struct LaunchctlBootoutError final : RuntimeError {
  LaunchDaemon daemon;
  explicit LaunchctlBootoutError(LaunchDaemon d) : daemon(std::move(d)) {}
  std::string description() const override {
    return "Failed to shut down launch daemon service " + daemon.serviceTarget();
  }
};

// launchctl's exit statuses that the tool relies on.
namespace LaunchctlStatus {
inline constexpr int kSuccess = 0;
inline constexpr int kNoSuchProcess = 3;       // bootout: no such job
inline constexpr int kRemovalInProgress = 36;  // bootout: removal under way
}  // namespace LaunchctlStatus

}  // namespace QvControlAgent
