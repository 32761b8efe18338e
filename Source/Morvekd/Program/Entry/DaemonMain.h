#pragma once
// The daemon's main routine: logging, the configuration identity, the grouping-tags migration, the wait
// for the kernel's event bus, the core, SIGTERM, the statistics service, the main run loop, and the
// orderly stop.

namespace Morvekd {

// 0 after an orderly shutdown (SIGTERM while running). The process exits with status 1 at once when the
// core does not start, and ends by the signal when SIGTERM comes before the run loop handles it.
int RunDaemon();

}  // namespace Morvekd
