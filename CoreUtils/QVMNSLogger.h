#pragma once
// Writes every record, whatever its level, as an NSLog line.

#include "CoreUtils/QVMLogger.h"

class QVMNSLogger : public QVMAbstractLogger {
  struct Key {};

 public:
  explicit QVMNSLogger(Key) : QVMAbstractLogger(loggerName()) {}
  static std::string loggerName() { return "com.quorvantine.logging.NSLog"; }
  static std::shared_ptr<QVMNSLogger> init() { return std::make_shared<QVMNSLogger>(Key{}); }
  void logMessage(const QVMLogMessage& message) override;
};
