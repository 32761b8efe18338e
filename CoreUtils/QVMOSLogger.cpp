#include "CoreUtils/QVMOSLogger.h"

QVMOSLogger::QVMOSLogger(Key, std::shared_ptr<const Platform::UnifiedLog::Log> osLog)
    : QVMAbstractLogger(loggerName()), osLog_(std::move(osLog)) {}

std::shared_ptr<QVMOSLogger> QVMOSLogger::init() {
  return std::make_shared<QVMOSLogger>(Key{}, Platform::UnifiedLog::Log::Default());
}

std::shared_ptr<QVMOSLogger> QVMOSLogger::initWithSubsystem(std::string subsystem, std::string category) {
  return std::make_shared<QVMOSLogger>(Key{},
                                       Platform::UnifiedLog::Log::Create(std::move(subsystem), std::move(category)));
}

void QVMOSLogger::logMessage(const QVMLogMessage& message) {
  using Platform::UnifiedLog::Type;
  Type type;
  switch (message.flags()) {
    case QVMLogFlagError:
      type = Type::Error;
      break;
    case QVMLogFlagWarn:
    case QVMLogFlagInfo:
      type = Type::Default;
      break;
    case QVMLogFlagDebug:
      type = Type::Debug;
      break;
    default:
      return;
  }
  if (!osLog_->IsEnabled(type)) return;
  osLog_->Write(type, textFor(message));
}
