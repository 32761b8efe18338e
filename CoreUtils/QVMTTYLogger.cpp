#include "CoreUtils/QVMTTYLogger.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// How long a line waits for a stream that takes no bytes (its reader stopped reading) before it is
// dropped.
constexpr int kStallWaitMs = 1000;

}  // namespace

QVMTTYLogger::QVMTTYLogger(Key) : QVMAbstractLogger(loggerName()) {
  stdout_.fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  stderr_.fd = STDERR_FILENO;
}

QVMTTYLogger::~QVMTTYLogger() {
  if (stdout_.fd >= 0) ::close(stdout_.fd);
}

void QVMTTYLogger::logMessage(const QVMLogMessage& message) {
  Stream* stream;
  switch (message.flags()) {
    case QVMLogFlagError:
    case QVMLogFlagWarn:
      stream = &stderr_;
      break;
    case QVMLogFlagInfo:
    case QVMLogFlagDebug:
      stream = &stdout_;
      break;
    default:
      return;
  }
  if (stream->fd < 0) return;
  write(*stream, textFor(message) + "\n");
}

// Runs on the logger's serial queue only, so a stream's state needs no lock. Each write is at most
// PIPE_BUF bytes after poll found the stream writable: a pipe then takes it without blocking.
void QVMTTYLogger::write(Stream& stream, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    pollfd ready{stream.fd, POLLOUT, 0};
    const int polled = ::poll(&ready, 1, stream.stalled ? 0 : kStallWaitMs);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) {
      stream.stalled = polled == 0;
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const ssize_t written = ::write(stream.fd, line.data() + done, std::min<std::size_t>(line.size() - done, PIPE_BUF));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    stream.stalled = false;
    done += static_cast<std::size_t>(written);
  }
}
