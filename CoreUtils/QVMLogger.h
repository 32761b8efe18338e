#pragma once
// A sink of the logging library, and the base that the library's own sinks share: a serial queue of
// its own named after the sink, its own level mask and an optional formatter.

#include "CoreUtils/QVMLogFlags.h"
#include "CoreUtils/QVMLogFormatter.h"
#include "CoreUtils/QVMLogMessage.h"
#include "Platform/Dispatch/Dispatch.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class QVMLogger {
 public:
  virtual ~QVMLogger() = default;
  // Writes one record; runs on loggingQueue().
  virtual void logMessage(const QVMLogMessage& message) = 0;
  virtual const std::shared_ptr<Platform::Dispatch::Queue>& loggingQueue() const = 0;
  virtual QVMLogLevel loggingLevel() const = 0;
  virtual void setLoggingLevel(QVMLogLevel level) = 0;
  virtual std::shared_ptr<const QVMLogFormatter> logFormatter() const { return nullptr; }
  virtual void setLogFormatter(std::shared_ptr<const QVMLogFormatter>) {}
};

class QVMAbstractLogger : public QVMLogger {
 public:
  const std::shared_ptr<Platform::Dispatch::Queue>& loggingQueue() const override { return loggingQueue_; }
  QVMLogLevel loggingLevel() const override { return loggingLevel_.load(std::memory_order_relaxed); }
  void setLoggingLevel(QVMLogLevel level) override { loggingLevel_.store(level, std::memory_order_relaxed); }
  std::shared_ptr<const QVMLogFormatter> logFormatter() const override;
  void setLogFormatter(std::shared_ptr<const QVMLogFormatter> formatter) override;

 protected:
  // `loggerName` labels the sink's queue.
  explicit QVMAbstractLogger(const std::string& loggerName);
  // The record's text: the formatter's line when there is a formatter, else the message.
  std::string textFor(const QVMLogMessage& message) const;

 private:
  std::shared_ptr<Platform::Dispatch::Queue> loggingQueue_;
  std::atomic<QVMLogLevel> loggingLevel_{QVMLogLevelAll};
  mutable std::mutex formatterLock_;
  std::shared_ptr<const QVMLogFormatter> logFormatter_;
};
