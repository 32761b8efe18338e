#pragma once
// Waits, within the hang bound, for work that might block on opening a FIFO for reading. Past the
// bound, the FIFO is opened and closed for writing until the work is done, so that each blocked open
// sees an end and the test can report the hang instead of hanging itself.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "Tests/Support/HangBound.h"

namespace TestSupport {

// True when `done` was ready within the hang bound; either way it is ready on return.
template <class T>
bool ReadyWithoutWaitingOnFifo(std::future<T>& done, const std::string& fifo) {
  const bool inTime = done.wait_for(kHangBound) == std::future_status::ready;
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  return inTime;
}

}  // namespace TestSupport
