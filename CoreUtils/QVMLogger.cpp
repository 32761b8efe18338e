#include "CoreUtils/QVMLogger.h"

QVMAbstractLogger::QVMAbstractLogger(const std::string& loggerName)
    : loggingQueue_(Platform::Dispatch::Queue::CreateSerial(loggerName)) {}

std::shared_ptr<const QVMLogFormatter> QVMAbstractLogger::logFormatter() const {
  std::lock_guard guard(formatterLock_);
  return logFormatter_;
}

void QVMAbstractLogger::setLogFormatter(std::shared_ptr<const QVMLogFormatter> formatter) {
  std::lock_guard guard(formatterLock_);
  logFormatter_ = std::move(formatter);
}

std::string QVMAbstractLogger::textFor(const QVMLogMessage& message) const {
  auto formatter = logFormatter();
  return formatter ? formatter->formattedLogMessage(message) : message.message();
}
