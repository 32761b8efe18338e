#include "CoreUtils/QVMLogging.h"

#include "CoreUtils/QVMLogFormat.h"

#include <algorithm>

namespace {

// Set while a sink or its formatter runs on this thread. A logging call from there would wait for
// the logging queue, which is waiting for that sink: such messages are dropped instead.
thread_local bool tInsideSink = false;

struct SinkScope {
  SinkScope() { tInsideSink = true; }
  ~SinkScope() { tInsideSink = false; }
};

}  // namespace

QVMLogging::QVMLogging(Key) : loggingQ_(Platform::Dispatch::Queue::CreateSerial("com.quorvantine.logging")) {
  loggers_.reserve(1);
}

const std::shared_ptr<QVMLogging>& QVMLogging::sharedLogging() {
  static const std::shared_ptr<QVMLogging> instance = std::make_shared<QVMLogging>(Key{});
  return instance;
}

void QVMLogging::setLoggingLevel(QVMLogLevel level) {
  QVMLoggingDetail::gLoggingLevel.store(level, std::memory_order_relaxed);
  const auto& self = sharedLogging();
  self->loggingQ_->Async([weak = std::weak_ptr(self), level] {
    if (auto logging = weak.lock()) logging->deliveryLevel_ = level;
  });
}

template <class Edit>
void QVMLogging::editLoggers(Edit edit) {
  const auto& self = sharedLogging();
  self->loggingQ_->Async([weak = std::weak_ptr(self), edit = std::move(edit)] {
    if (auto logging = weak.lock()) {
      std::lock_guard guard(logging->loggersLock_);
      edit(logging->loggers_);
    }
  });
}

void QVMLogging::addLogger(std::shared_ptr<QVMLogger> logger) {
  if (!logger) return;
  editLoggers([logger = std::move(logger)](auto& loggers) { loggers.push_back(logger); });
}

void QVMLogging::removeLogger(const std::shared_ptr<QVMLogger>& logger) {
  editLoggers([logger](auto& loggers) { std::erase(loggers, logger); });
}

void QVMLogging::removeAllLoggers() {
  editLoggers([](auto& loggers) { loggers.clear(); });
}

std::vector<std::shared_ptr<QVMLogger>> QVMLogging::snapshot() const {
  std::lock_guard guard(loggersLock_);
  return loggers_;
}

std::vector<std::shared_ptr<QVMLogger>> QVMLogging::loggers() {
  const auto& self = sharedLogging();
  // From a sink or the logging queue itself, waiting for the queue would never end: answer the list
  // as it stands.
  if (tInsideSink || self->loggingQ_->IsCurrent()) return self->snapshot();
  std::vector<std::shared_ptr<QVMLogger>> copy;
  self->loggingQ_->Sync([&] { copy = self->snapshot(); });
  return copy;
}

void QVMLogging::flush() {
  const auto& self = sharedLogging();
  if (tInsideSink || self->loggingQ_->IsCurrent()) return;
  self->loggingQ_->Sync([] {});
}

void QVMLogging::logWithOptions(QVMLogFlagOptions flags, bool async, const char* filename, std::uint64_t line,
                                const char* function, std::string_view format,
                                std::span<const QVMLogArgument> arguments) {
  if ((flags & loggingLevel()) == 0) return;
  std::string text = QVMFormatLogMessage(format, arguments);
  logMessage(std::move(text), async, flags, filename ? std::optional<std::string>(filename) : std::nullopt, line,
             function ? std::optional<std::string>(function) : std::nullopt);
}

void QVMLogging::logMessage(std::string message, bool async, QVMLogFlagOptions flags,
                            std::optional<std::string> filename, std::uint64_t line,
                            std::optional<std::string> function) {
  if ((flags & loggingLevel()) == 0) return;
  if (tInsideSink) return;
  auto record =
      QVMLogMessage::logMessageWithMessage(std::move(message), flags, std::move(filename), line, std::move(function));
  sharedLogging()->submit(std::move(record), async);
}

void QVMLogging::submit(std::shared_ptr<const QVMLogMessage> record, bool async) {
  auto deliver = [weak = weak_from_this(), record] {
    if (auto logging = weak.lock()) logging->onqueue_logMessage(record);
  };
  if (async || loggingQ_->IsCurrent()) {
    loggingQ_->Async(std::move(deliver));
  } else {
    loggingQ_->Sync(deliver);
  }
}

void QVMLogging::onqueue_logMessage(const std::shared_ptr<const QVMLogMessage>& record) {
  if ((record->flags() & deliveryLevel_) == 0) return;
  bool any = false;
  for (const auto& logger : snapshot()) {
    if ((logger->loggingLevel() & record->flags()) == 0) continue;
    any = true;
    loggingGroup_.Async(logger->loggingQueue(), [weak = weak_from_this(), logger, record] {
      if (!weak.lock()) return;
      SinkScope scope;
      logger->logMessage(*record);
    });
  }
  if (any) loggingGroup_.Wait(Platform::Dispatch::kForever);
}
