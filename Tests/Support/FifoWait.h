#pragma once
// Waits, within the hang bound, for work that might block on opening a FIFO. Past the bound, the FIFO
// is opened and closed for writing and for reading until the work is done, so that each blocked open
// goes on (a reader to the end of the data, a writer to a broken pipe) and the test can report the
// hang instead of hanging itself. Work that may write should block SIGPIPE in its own thread.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "Tests/Support/HangBound.h"

namespace TestSupport {

// Blocks SIGPIPE in the calling thread, so a write into a FIFO whose reader went away fails with EPIPE
// instead of ending the test program.
inline void BlockBrokenPipeInThisThread() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

// True when `done` was ready within the hang bound; either way it is ready on return.
template <class T>
bool ReadyWithoutWaitingOnFifo(std::future<T>& done, const std::string& fifo) {
  const bool inTime = done.wait_for(kHangBound) == std::future_status::ready;
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    for (const int mode : {O_WRONLY, O_RDONLY}) {
      const int end = ::open(fifo.c_str(), mode | O_NONBLOCK | O_CLOEXEC);
      if (end >= 0) ::close(end);
    }
  }
  return inTime;
}

}  // namespace TestSupport
