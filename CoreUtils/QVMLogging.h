#pragma once
// The process's one logger. A message passes the level mask (one atomic load: a disabled call builds
// no text), becomes a record on the caller's thread and is delivered on the queue
// "com.quorvantine.logging", one message at a time, to every sink whose own mask it passes; the sinks
// of one message write concurrently on their own queues. Errors are logged synchronously (every sink
// has written the line when the call returns), the other levels asynchronously.
// The asynchronous messages waiting to be written are bounded in number and bytes; past the bound a
// message is dropped and counted (droppedMessages), so a flood of them grows no memory.
// The instance lives until the process is gone. At exit the queued messages are written before the
// process goes, and a message logged during the exit (a static destructor, a thread that outlives
// main) is written before its call returns; these waits together end within two seconds of real time
// from the start of the exit, so a stuck or slow sink cannot hold the exit.

#include "CoreUtils/QVMLogArgument.h"
#include "CoreUtils/QVMLogFlags.h"
#include "CoreUtils/QVMLogMessage.h"
#include "CoreUtils/QVMLogger.h"
#include "Platform/Dispatch/Dispatch.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace QVMLoggingDetail {
// The library's level mask, read by every logging call before anything else.
inline std::atomic<QVMLogLevel> gLoggingLevel{QVMLogLevelAll};
}  // namespace QVMLoggingDetail

class QVMLogging : public std::enable_shared_from_this<QVMLogging> {
  struct Key {};

 public:
  explicit QVMLogging(Key);

  // The bound of the asynchronous messages waiting to be written: a flood of warnings from every bus
  // thread, with the sinks slower than the callers, would otherwise hold them all (and the exit would
  // write them out). A message costs its texts (message, file, function) and a fixed part for the
  // record, its block and its context.
  static constexpr std::uint64_t kMaxQueuedMessages = 4096;
  static constexpr std::uint64_t kMaxQueuedBytes = 4u << 20;
  static constexpr std::uint64_t kQueuedMessageBytes = 512;

  // The shared instance, created on first use.
  static const std::shared_ptr<QVMLogging>& sharedLogging();

  static QVMLogLevel loggingLevel() { return QVMLoggingDetail::gLoggingLevel.load(std::memory_order_relaxed); }
  // Takes effect for new calls at once; messages already queued are delivered under the old level.
  static void setLoggingLevel(QVMLogLevel level);
  static void addLogger(std::shared_ptr<QVMLogger> logger);
  static void removeLogger(const std::shared_ptr<QVMLogger>& logger);
  static void removeAllLoggers();
  // A copy of the list once every queued change is applied.
  static std::vector<std::shared_ptr<QVMLogger>> loggers();
  // Returns when every message queued before the call has been written by all its sinks.
  static void flush();
  // Asynchronous messages dropped because the queue held its most waiting to be written, since the
  // process started. Errors are never dropped: their callers wait.
  static std::uint64_t droppedMessages();

  // Formats and logs. The format is only expanded when the level passes.
  template <class... Args>
  static void logWithOptions(QVMLogFlagOptions flags, bool async, const char* filename, std::uint64_t line,
                             const char* function, std::string_view format, const Args&... args) {
    if ((flags & loggingLevel()) == 0) return;
    const std::array<QVMLogArgument, sizeof...(Args)> captured{QVMLogArgument::From(args)...};
    logWithOptions(flags, async, filename, line, function, format, std::span<const QVMLogArgument>(captured));
  }
  static void logWithOptions(QVMLogFlagOptions flags, bool async, const char* filename, std::uint64_t line,
                             const char* function, std::string_view format, std::span<const QVMLogArgument> arguments);

  // Logs a ready text.
  static void logMessage(std::string message, bool async, QVMLogFlagOptions flags, std::optional<std::string> filename,
                         std::uint64_t line, std::optional<std::string> function);

  // Delivery of one record; runs on loggingQ.
  void onqueue_logMessage(const std::shared_ptr<const QVMLogMessage>& record);

  const std::shared_ptr<Platform::Dispatch::Queue>& loggingQ() const { return loggingQ_; }
  const Platform::Dispatch::Group& loggingGroup() const { return loggingGroup_; }

 private:
  // Applies `edit` to the sink list on loggingQ, behind the messages already queued.
  template <class Edit>
  static void editLoggers(Edit edit);
  // `queuedBytes`: what an asynchronous message holds of the queue's bound until it is delivered.
  void submit(std::shared_ptr<const QVMLogMessage> record, bool async, std::uint64_t queuedBytes);
  std::vector<std::shared_ptr<QVMLogger>> snapshot() const;

  std::shared_ptr<Platform::Dispatch::Queue> loggingQ_;
  Platform::Dispatch::Group loggingGroup_;
  // The level that delivery applies: changed on loggingQ behind the messages already queued.
  QVMLogLevel deliveryLevel_ = QVMLogLevelAll;
  mutable std::mutex loggersLock_;
  std::vector<std::shared_ptr<QVMLogger>> loggers_;
};

// Call-site helpers for the format entry: the file, line and function of the caller, errors
// synchronous and the other levels asynchronous.
#define QVM_LOG_ERROR(...) QVMLogging::logWithOptions(QVMLogFlagError, false, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define QVM_LOG_WARN(...) QVMLogging::logWithOptions(QVMLogFlagWarn, true, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define QVM_LOG_INFO(...) QVMLogging::logWithOptions(QVMLogFlagInfo, true, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define QVM_LOG_DEBUG(...) QVMLogging::logWithOptions(QVMLogFlagDebug, true, __FILE__, __LINE__, __func__, __VA_ARGS__)
