#pragma once
// Writes records to the terminal: error and warn to standard error, info and debug to standard output,
// one line per record. A stream whose reader stops reading must not hold up the logging queue (and so
// every caller that logs synchronously): a line waits at most a short while for the stream to take
// bytes, then it is dropped and counted, and later lines are dropped at once until the stream takes
// bytes again.

#include "CoreUtils/QVMLogger.h"

#include <atomic>
#include <cstdint>

class QVMTTYLogger : public QVMAbstractLogger {
  struct Key {};

 public:
  explicit QVMTTYLogger(Key);
  ~QVMTTYLogger() override;
  static std::string loggerName() { return "com.quorvantine.logging.tty"; }
  static std::shared_ptr<QVMTTYLogger> init() { return std::make_shared<QVMTTYLogger>(Key{}); }

  void logMessage(const QVMLogMessage& message) override;
  // Lines dropped (whole or in part) because their stream did not take them.
  std::uint64_t droppedLines() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Stream {
    int fd = -1;
    bool stalled = false;  // the last line found it not taking bytes
  };
  void write(Stream& stream, const std::string& line);

  // A duplicate of descriptor 1: closing it when the logger goes leaves the process's own standard
  // output open.
  Stream stdout_;
  Stream stderr_;
  std::atomic<std::uint64_t> dropped_{0};
};
