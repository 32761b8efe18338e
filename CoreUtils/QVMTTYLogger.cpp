#include "CoreUtils/QVMTTYLogger.h"

#include <fcntl.h>
#include <unistd.h>

QVMTTYLogger::QVMTTYLogger(Key) : QVMAbstractLogger(loggerName()) {
  const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;
  lineBufferedStdout_ = ::fdopen(fd, "w");
  if (lineBufferedStdout_ == nullptr) {
    ::close(fd);
    return;
  }
  std::setvbuf(lineBufferedStdout_, nullptr, _IOLBF, 0);
}

QVMTTYLogger::~QVMTTYLogger() {
  if (lineBufferedStdout_ != nullptr) std::fclose(lineBufferedStdout_);
}

void QVMTTYLogger::logMessage(const QVMLogMessage& message) {
  std::FILE* stream;
  switch (message.flags()) {
    case QVMLogFlagError:
    case QVMLogFlagWarn:
      stream = stderr;
      break;
    case QVMLogFlagInfo:
    case QVMLogFlagDebug:
      stream = lineBufferedStdout_;
      break;
    default:
      return;
  }
  if (stream == nullptr) return;
  const std::string text = textFor(message);
  std::fprintf(stream, "%s\n", text.c_str());
}
