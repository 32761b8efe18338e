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

// How long the process's exit waits in all for the queued messages (and those logged while it exits)
// to be written: a stuck or slow sink cannot hold the exit, and the queue's bound keeps what a working
// sink has to write well inside it. Real time: the process clock may be a test's manual clock that
// nobody advances.
constexpr auto kExitFlushBound = std::chrono::seconds(2);
// When the exit stops waiting (steady clock, since its epoch); set as the exit begins.
std::atomic<std::chrono::steady_clock::rep> gExitDeadline{0};

// The asynchronous messages waiting to be written, against the queue's bound.
std::atomic<std::uint64_t> gQueuedMessages{0};
std::atomic<std::uint64_t> gQueuedBytes{0};
std::atomic<std::uint64_t> gDroppedMessages{0};

// Takes a place in the queue for an asynchronous message of `bytes`, or counts it as dropped.
bool AdmitQueued(std::uint64_t bytes) {
  const std::uint64_t count = gQueuedMessages.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::uint64_t total = gQueuedBytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (count <= QVMLogging::kMaxQueuedMessages && total <= QVMLogging::kMaxQueuedBytes) return true;
  gQueuedMessages.fetch_sub(1, std::memory_order_relaxed);
  gQueuedBytes.fetch_sub(bytes, std::memory_order_relaxed);
  gDroppedMessages.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void LeaveQueue(std::uint64_t bytes) {
  gQueuedBytes.fetch_sub(bytes, std::memory_order_relaxed);
  gQueuedMessages.fetch_sub(1, std::memory_order_relaxed);
}

// Set when the process starts to exit: from then on every message is written before its call
// returns (static destructors and threads that outlive main log after the exit flush).
std::atomic<bool> gExiting{false};
// Set when a wait at exit ran out: the sinks are stuck, so later messages no longer wait for them.
std::atomic<bool> gExitWaitExpired{false};

// Waits until every block queued on `queue` before the call has run, giving up at `deadline`.
bool DrainBefore(Platform::Dispatch::Queue& queue, std::chrono::steady_clock::time_point deadline) {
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
  return marker->reached.wait_until(lock, deadline, [&] { return marker->done; });
}

// At exit: what was logged before is written before the process goes, as far as the exit's time allows.
void DrainAtExit(Platform::Dispatch::Queue& queue) {
  if (tInsideSink || queue.IsCurrent() || gExitWaitExpired.load(std::memory_order_acquire)) return;
  const std::chrono::steady_clock::time_point deadline{
      std::chrono::steady_clock::duration(gExitDeadline.load(std::memory_order_acquire))};
  if (!DrainBefore(queue, deadline)) gExitWaitExpired.store(true, std::memory_order_release);
}

void FlushAtExit() {
  gExitDeadline.store((std::chrono::steady_clock::now() + kExitFlushBound).time_since_epoch().count(),
                      std::memory_order_release);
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
  // A synchronous caller waits for its message, so only the asynchronous ones can pile up.
  std::uint64_t queuedBytes = 0;
  if (async) {
    queuedBytes =
        kQueuedMessageBytes + message.size() + (filename ? filename->size() : 0) + (function ? function->size() : 0);
    if (!AdmitQueued(queuedBytes)) return;
  }
  auto record =
      QVMLogMessage::logMessageWithMessage(std::move(message), flags, std::move(filename), line, std::move(function));
  sharedLogging()->submit(std::move(record), async, queuedBytes);
}

std::uint64_t QVMLogging::droppedMessages() { return gDroppedMessages.load(std::memory_order_relaxed); }

void QVMLogging::submit(std::shared_ptr<const QVMLogMessage> record, bool async, std::uint64_t queuedBytes) {
  auto deliver = [weak = weak_from_this(), record, async, queuedBytes] {
    if (auto logging = weak.lock()) logging->onqueue_logMessage(record);
    if (async) LeaveQueue(queuedBytes);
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
