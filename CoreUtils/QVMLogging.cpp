#include "CoreUtils/QVMLogging.h"

#include "CoreUtils/QVMLogFormat.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>

namespace {

// Set while a sink or its formatter runs on this thread. A logging call from there would wait for
// the logging queue, which is waiting for that sink: such messages are dropped instead.
thread_local bool tInsideSink = false;

struct SinkScope {
  SinkScope() { tInsideSink = true; }
  ~SinkScope() { tInsideSink = false; }
};

// How long the process's exit waits for the next queued message to be written, so that a stuck sink
// cannot hang the exit while a slow one (a loaded machine, a busy terminal) still writes everything.
// Real time: the process clock may be a test's manual clock that nobody advances.
constexpr auto kExitFlushBound = std::chrono::seconds(2);

// Messages the logging queue has handed to the sinks: the exit's wait goes on while this moves.
std::atomic<std::uint64_t> gDelivered{0};

// Set when the process starts to exit: from then on every message is written before its call
// returns (static destructors and threads that outlive main log after the exit flush).
std::atomic<bool> gExiting{false};
// Set when a wait at exit ran out: the sinks are stuck, so later messages no longer wait for them.
std::atomic<bool> gExitWaitExpired{false};

// Waits until every block queued on `queue` before the call has run, giving up once no message was
// delivered for `bound` in real time.
bool DrainWithin(Platform::Dispatch::Queue& queue, std::chrono::steady_clock::duration bound) {
  struct Marker {
    std::mutex lock;
    std::condition_variable reached;
    bool done = false;
  };
  auto marker = std::make_shared<Marker>();
  queue.Async([marker] {
    std::lock_guard guard(marker->lock);
    marker->done = true;
    marker->reached.notify_all();
  });
  std::unique_lock lock(marker->lock);
  for (std::uint64_t seen = gDelivered.load(std::memory_order_relaxed);;) {
    if (marker->reached.wait_for(lock, bound, [&] { return marker->done; })) return true;
    const std::uint64_t now = gDelivered.load(std::memory_order_relaxed);
    if (now == seen) return false;
    seen = now;
  }
}

// At exit: what was logged before is written (within the bound) before the process goes.
void DrainAtExit(Platform::Dispatch::Queue& queue) {
  if (tInsideSink || queue.IsCurrent() || gExitWaitExpired.load(std::memory_order_acquire)) return;
  if (!DrainWithin(queue, kExitFlushBound)) gExitWaitExpired.store(true, std::memory_order_release);
}

void FlushAtExit() {
  gExiting.store(true, std::memory_order_release);
  DrainAtExit(*QVMLogging::sharedLogging()->loggingQ());
}

}  // namespace

QVMLogging::QVMLogging(Key) : loggingQ_(Platform::Dispatch::Queue::CreateSerial("com.quorvantine.logging")) {
  loggers_.reserve(1);
}

const std::shared_ptr<QVMLogging>& QVMLogging::sharedLogging() {
  // Never destroyed: threads that keep running while the process exits (the global queue, the sinks'
  // queues) and static destructors still log through it. Its queue is drained at exit.
  static const std::shared_ptr<QVMLogging>* const instance = [] {
    auto* created = new std::shared_ptr<QVMLogging>(std::make_shared<QVMLogging>(Key{}));
    std::atexit(FlushAtExit);
    return created;
  }();
  return *instance;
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
    gDelivered.fetch_add(1, std::memory_order_relaxed);
  };
  if (gExiting.load(std::memory_order_acquire)) {
    // The process is exiting and nothing drains the queue later: wait for this message, boundedly.
    loggingQ_->Async(std::move(deliver));
    DrainAtExit(*loggingQ_);
  } else if (async || loggingQ_->IsCurrent()) {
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
