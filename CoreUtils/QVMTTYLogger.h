#pragma once
// Writes records to the terminal: error and warn to standard error, info and debug to a line-buffered
// stream on standard output.

#include "CoreUtils/QVMLogger.h"

#include <cstdio>

class QVMTTYLogger : public QVMAbstractLogger {
  struct Key {};

 public:
  explicit QVMTTYLogger(Key);
  ~QVMTTYLogger() override;
  static std::string loggerName() { return "com.quorvantine.logging.tty"; }
  static std::shared_ptr<QVMTTYLogger> init() { return std::make_shared<QVMTTYLogger>(Key{}); }

  void logMessage(const QVMLogMessage& message) override;

 private:
  // A stream on a duplicate of descriptor 1: closing it when the logger goes leaves the process's
  // own standard output open.
  std::FILE* lineBufferedStdout_ = nullptr;
};
