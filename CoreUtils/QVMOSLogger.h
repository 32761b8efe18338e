#pragma once
// Writes records to the unified log: error as the error type, warn and info as the default type,
// debug as the debug type, each only when that type is enabled for the handle.

#include "CoreUtils/QVMLogger.h"
#include "Platform/UnifiedLog/UnifiedLog.h"

class QVMOSLogger : public QVMAbstractLogger {
  struct Key {};

 public:
  QVMOSLogger(Key, std::shared_ptr<const Platform::UnifiedLog::Log> osLog);
  static std::string loggerName() { return "com.quorvantine.logging.os_log"; }
  // On the default log handle.
  static std::shared_ptr<QVMOSLogger> init();
  static std::shared_ptr<QVMOSLogger> initWithSubsystem(std::string subsystem, std::string category);

  const std::shared_ptr<const Platform::UnifiedLog::Log>& osLog() const { return osLog_; }
  void logMessage(const QVMLogMessage& message) override;

 private:
  std::shared_ptr<const Platform::UnifiedLog::Log> osLog_;
};
