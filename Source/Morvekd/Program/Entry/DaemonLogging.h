#pragma once
// The daemon's logging set-up: the level mask, the unified-log profile of "com.quorvantine.morvekd"
// and the "DebugLogging" logger.

#include <string_view>

#include "CoreUtils/QVMLogFlags.h"

namespace Morvekd {

inline constexpr std::string_view kLoggingSubsystem = "com.quorvantine.morvekd";
inline constexpr std::string_view kLoggingCategory = "DebugLogging";
// The environment setting of the level mask: a number (1 error, 2 warn, 4 info, 8 debug, or a sum) or
// names joined by commas ("error,warn,info,debug"). Unset or unreadable: errors and warnings.
inline constexpr const char* kLogLevelVariable = "MORVEKD_LOG_LEVEL";
// When set to 1, every written message is also mirrored on the terminal (error and warn on standard
// error, info and debug on standard output): for development, the demo and process-level tests.
inline constexpr const char* kLogTerminalVariable = "MORVEKD_LOG_TTY";
inline constexpr QVMLogLevel kDefaultLogLevel = QVMLogFlagError | QVMLogFlagWarn;

// The level mask the daemon logs with, from the setting.
QVMLogLevel LoggingLevelSetting();
// The profile level for `level`: 1 ("Default") when the mask is errors only, otherwise 3 ("Debug").
std::uint64_t ProfileLevelFor(QVMLogLevel level);

// Sets the level, writes the subsystem's profile (not while "XCTestConfigurationFilePath" is in the
// environment) and adds the "DebugLogging" logger; when the profile cannot be written, one NSLog line
// and a default logger instead.
void setupGlobalLogging(QVMLogLevel level);

}  // namespace Morvekd
