#pragma once
// QVDaemon's start-up: logging and its one option, the standard-error size check, the panic-loop guard
// with its dormant state, the removal of obsolete scripts, loading the kernel extensions, connecting to
// the kernel extension's user client and serving its requests on the main run loop.

#include <cstdint>

#include "CoreUtils/QVMLogFlags.h"
#include "NtCompat/Status.h"

namespace QvdStartup {

inline constexpr std::uint64_t kPanicWindowSeconds = 300;
inline constexpr std::size_t kPanicLoopThreshold = 2;
inline constexpr std::uint64_t kLogSizeLimit = 2u << 20;  // 2 MiB; a larger standard-error file is emptied
inline constexpr std::uint64_t kFileSizeSoftLimit = 100u << 20;
inline constexpr std::uint64_t kUnapprovedRetrySeconds = 60;

inline constexpr const char* kMorvekdPlist = "/Library/LaunchDaemons/com.quorvantine.morvekd.plist";
inline constexpr const char* kMorvekdParkedPlist = "/Library/QV/com.quorvantine.morvekd.plist";
inline constexpr const char* kUserDaemonPlist = "/Library/LaunchDaemons/com.quorvantine.userdaemon.plist";
inline constexpr const char* kUserDaemonParkedPlist = "/Library/QV/com.quorvantine.userdaemon.plist";
inline constexpr const char* kOldScripts[] = {"/Library/QV/uninstall.sh", "/Library/QV/unload.sh",
                                              "/Library/QV/load.sh"};

// A terminal logger with the default line format as the only sink.
void SetUpLogging();
// The logging level the command line asks for: 1, and 2L + 1 for every -d; any other option is logged
// as a warning and ignored.
QVMLogLevel ParseOptions(int argc, char** argv);
// Empties standard error when it is a regular file of more than 2 MiB, sets the soft file-size limit to
// 100 MiB and ignores SIGXFSZ (a write past the limit fails and the daemon goes on).
void CheckLogSize();
// The size check on one descriptor.
void CheckLogSizeOf(int fd);

// The number of the product's kernel-panic reports written in the last 300 seconds (a report dated more
// than 300 seconds after now is from before the clock was set back and does not count).
std::size_t RecentPanicCount();
// Parks the product: both property lists moved out of /Library/LaunchDaemons, both jobs booted out.
// Every step runs whatever became of the one before.
void EnterDormantState(std::size_t panics);

// The process's exit status for a result of main: its low byte, except that a failure whose low byte
// is 0 would read as success and ends with 255 instead.
int ExitStatusFor(std::int64_t result);

// The whole start-up; returns when start-up fails or the dormant state was entered (else it serves
// requests until an unload request or launchd ends the process).
int QVDaemonMain(int argc, char** argv);

}  // namespace QvdStartup

// Removes the installer scripts of older versions.
class QVDScriptCleaner {
 public:
  QVDScriptCleaner() = delete;  // only the class method exists
  static void cleanOldScripts();
};
