#pragma once
// SIGTERM before the main run loop takes it over. The daemon blocks SIGTERM in every thread from the top
// of main (so that no thread of the core or the dispatch queues ever takes it with its default action)
// and reads it through a signalfd; until the run loop handles it, a SIGTERM must still end the process as
// its default action would. This object gives that: it waits on the signalfd instead of sleeping, and
// ends the process by the signal when one has come.

#include <chrono>

namespace Morvekd {

class EarlyTermination {
 public:
  // Blocks SIGTERM in the calling thread (call it first in main, before any thread starts).
  EarlyTermination();
  ~EarlyTermination();
  EarlyTermination(const EarlyTermination&) = delete;
  EarlyTermination& operator=(const EarlyTermination&) = delete;

  // Waits `duration`; a SIGTERM that is pending or arrives meanwhile ends the process by the signal.
  void SleepFor(std::chrono::milliseconds duration);
  // Ends the process by the signal when a SIGTERM is pending.
  void EndIfPending();

 private:
  [[noreturn]] static void EndBySignal();
  int fd_ = -1;
};

}  // namespace Morvekd
