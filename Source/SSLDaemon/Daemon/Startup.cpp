#include "Source/SSLDaemon/Daemon/Startup.h"

#include <getopt.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "CoreUtils/QVMCrashParser.h"
#include "CoreUtils/QVMDefaultLogFormatter.h"
#include "CoreUtils/QVMLogging.h"
#include "CoreUtils/QVMTTYLogger.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Root/Root.h"
#include "Platform/RunLoop/RunLoop.h"
#include "Source/Actors/Firewall/Pf/PfEnabler.h"
#include "Source/SSLDaemon/Channel/Channel.h"
#include "Source/SSLDaemon/Handlers/RequestHandlers.h"
#include "Source/SSLDaemon/Kext/KextHandler.h"

namespace QvdStartup {
namespace {

constexpr int kFailure = -1;

int MovePlist(const char* from, const char* to) {
  return std::rename(Platform::SystemPath(from).c_str(), Platform::SystemPath(to).c_str());
}

// The references start-up takes, each given back on every way out.
struct References {
  bool kextHandler = false;
  bool pfEnabler = false;
  ~References() {
    if (pfEnabler) Pf::PfEnabler::Release();
    if (kextHandler) KextHandler::Release();
  }
};

}  // namespace

void SetUpLogging() {
  const auto logger = QVMTTYLogger::init();
  logger->setLogFormatter(QVMDefaultLogFormatter::init());
  QVMLogging::addLogger(logger);
}

QVMLogLevel ParseOptions(int argc, char** argv) {
  QVMLogLevel level = QVMLogFlagError;
  opterr = 0;  // an unknown option is logged below, not by getopt
  optind = 0;  // a full rescan (glibc), so the parse can run more than once in a process
  for (int option; (option = ::getopt(argc, argv, "d")) != -1;) {
    if (option == 'd') {
      level = 2 * level + 1;
    } else {
      QVM_LOG_WARN("Unknown option %c", static_cast<char>(optopt));
    }
  }
  return level;
}

void CheckLogSizeOf(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > kLogSizeLimit) {
    if (::ftruncate(fd, 0) != 0) {
      QVM_LOG_ERROR("Failed to truncate stderr output.");
    } else {
      // A descriptor opened without O_APPEND would go on writing at the old end, leaving a file of the
      // same size with a hole in front.
      ::lseek(fd, 0, SEEK_SET);
    }
  }
}

void CheckLogSize() {
  CheckLogSizeOf(STDERR_FILENO);
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) {
    QVM_LOG_ERROR("setrlimit failed: %r", errno);
    return;
  }
  limit.rlim_cur = kFileSizeSoftLimit;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < limit.rlim_cur) limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) QVM_LOG_ERROR("setrlimit failed: %r", errno);
  // A write past the limit then fails with EFBIG instead of ending the daemon: a log file already at
  // the limit must not stop it at every start.
  ::signal(SIGXFSZ, SIG_IGN);
}

std::size_t RecentPanicCount() {
  const std::uint64_t now = static_cast<std::uint64_t>(Platform::CurrentClock().WallTime().tv_sec);
  const std::uint64_t since = now > kPanicWindowSeconds ? now - kPanicWindowSeconds : 0;
  // A report dated more than the window after now was written before the clock was set back, not in
  // the last minutes: counted, old reports would park the product at every start until the clock
  // caught up with them. A smaller step back still leaves a real loop's reports counted.
  std::size_t count = 0;
  // The time is the one of the report read: looked up by name again, a report the product's own when
  // read could have become a link to a file on a stalled file system, which would hold the start-up.
  for (const QVMCrashInfo& crash : QVMCrashParser::listOfCrashesSince(since, false)) {
    if (static_cast<std::uint64_t>(crash.modified) <= now + kPanicWindowSeconds) ++count;
  }
  return count;
}

void EnterDormantState(std::size_t panics) {
  QVM_LOG_ERROR("Moving Quorvantine Morvek Host to a dormant state. Found %d recent panics.", static_cast<int>(panics));
  if (const int result = MovePlist(kMorvekdPlist, kMorvekdParkedPlist); result != 0) {
    QVM_LOG_ERROR("Failed to stop move morvekd plist after detecting a panic loop: %w", result);
  }
  if (const int result = MovePlist(kUserDaemonPlist, kUserDaemonParkedPlist); result != 0) {
    QVM_LOG_ERROR("Failed to move QvDaemon plist after detecting a panic loop: %w", result);
  }
  NTSTATUS status = QvdHandlers::Bootout(QvdHandlers::kMorvekdLabel);
  if (status != STATUS_SUCCESS) QVM_LOG_ERROR("Failed to stop morvekd after detecting a panic loop: %w", status);
  QVM_LOG_ERROR("Moved Quorvantine Morvek Host to a dormant state.");
  status = QvdHandlers::Bootout(QvdHandlers::kUserDaemonLabel);
  if (status != STATUS_SUCCESS) QVM_LOG_ERROR("Failed to stop QvDaemon after detecting a panic loop: %w", status);
}

int ExitStatusFor(std::int64_t result) {
  const int low = static_cast<int>(static_cast<std::uint64_t>(result) & 0xFF);
  return result != 0 && low == 0 ? 255 : low;
}

int QVDaemonMain(int argc, char** argv) {
  // A reader of standard output or error that went away must not end the daemon at its next log line
  // (before the product is parked, or while it serves the kernel).
  Platform::RunLoop::IgnoreBrokenPipes();
  SetUpLogging();
  QVMLogging::setLoggingLevel(ParseOptions(argc, argv));
  CheckLogSize();
  QVM_LOG_INFO("Starting");

  References references;
  if (KextHandler::GetInstance(nullptr) != STATUS_SUCCESS) return kFailure;
  references.kextHandler = true;

  if (const std::size_t panics = RecentPanicCount(); panics >= kPanicLoopThreshold) {
    EnterDormantState(panics);
    return kFailure;
  }

  Pf::PfEnabler* enabler = nullptr;
  if (const NTSTATUS status = Pf::PfEnabler::GetSharedInstance(&enabler); status != STATUS_SUCCESS) {
    QVM_LOG_ERROR("Could not initialize and register with PF: %w", status);
    return kFailure;
  }
  references.pfEnabler = true;

  QVDScriptCleaner::cleanOldScripts();

  if (const NTSTATUS status = KextHandler::LoadSensor(); !NT_SUCCESS(status)) {
    if (status == UserProto::kStatusAccessDenied) {
      QVM_LOG_ERROR("Could not load sensor due to UAKEL errors.");
      Platform::CurrentClock().SleepFor(Platform::TicksFromSeconds(kUnapprovedRetrySeconds));
    } else {
      QVM_LOG_ERROR("Could not load sensor.");
    }
    return kFailure;
  }

  InstallRequestHandlers();
  if (const kern_return_t result = ConnectAndRegister(&callback); result != KERN_SUCCESS) {
    QVM_LOG_ERROR("Could not establish sensor connection: %x", static_cast<unsigned>(result));
    return static_cast<int>(result);
  }
  QVM_LOG_INFO("Connected to sensor");
  Platform::RunLoop::Main().Run();
  return 0;
}

}  // namespace QvdStartup

void QVDScriptCleaner::cleanOldScripts() {
  for (const char* script : QvdStartup::kOldScripts) {
    const std::string path = Platform::SystemPath(script);
    std::error_code error;
    std::filesystem::remove_all(path, error);
    std::error_code existsError;
    if (error && std::filesystem::exists(std::filesystem::symlink_status(path, existsError))) {
      QVM_LOG_ERROR("Failed to remove old script. path: %@ error: %@", std::string(script), error.message());
    }
  }
}
