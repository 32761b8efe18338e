#pragma once
// The start-up's first records: the embedded configuration's identity and the sanitizers built in.

namespace Morvekd {

// "Bootstrapping morvekd" and the configuration's version, base, build and platform ids, at info.
void logConfigurationIdentity();
// One info line for each sanitizer the program was built with.
void logSanitizers();

}  // namespace Morvekd
