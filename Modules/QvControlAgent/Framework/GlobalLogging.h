#pragma once
// The tool's logging: every level passes the shared mask; the unified log gets the subsystem
// "com.quorvantine.morvekctl" with its profile set to keep debug messages.

namespace QvControlAgent {

inline constexpr const char* kLoggingSubsystem = "com.quorvantine.morvekctl";
inline constexpr const char* kLoggingCategory = "DebugLogging";

// Never fails the run: a profile that cannot be written is reported through NSLog and the default log
// handle is used instead.
void setupGlobalLogging();

}  // namespace QvControlAgent
