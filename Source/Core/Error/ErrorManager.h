#pragma once
// Error::ErrorManager: the process's error sink. It keeps the error log (the 50 most recent distinct
// messages; a repeat within 300 seconds of a message's first writing is counted, not written again)
// and turns error reports into log lines, error events and debugger breaks by the rules of its
// configuration. One manager exists per process, between CreateErrorManager and CloseErrorManager.

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>

#include "NtCompat/ListEntry.h"
#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/Error/ErrorEvent.h"
#include "Source/Core/WorkQueue/Queue.h"

namespace Error {

// Process-wide logging-context flags: 0 at start; nothing in the system sets them.
inline constexpr std::uint32_t kLogToUnifiedLog = 0x1;      // write log lines to the unified log
inline constexpr std::uint32_t kLogBypassRecentList = 0x2;  // write every message, keep no list
extern std::atomic<std::uint32_t> g_LoggingContextFlags;

inline constexpr std::uint32_t kRecentMessageLimit = 50;
inline constexpr std::uint64_t kRepeatWindowTicks = 3'000'000'000ULL;  // 300 s in FILETIME ticks
inline constexpr std::size_t kMessageTextSize = 1048;
// The component number of the error manager's own report lines.
inline constexpr std::int32_t kErrorManagerComponent = 20;

// How the error manager finds the bus of a configuration context (null: the current configuration):
// the configuration manager installs its look-up when it starts and removes it when it stops.
using EventBusLookup = NTSTATUS (*)(void* context, std::uint32_t interfaceId, void** out);
void SetEventBusLookup(EventBusLookup lookup);

class ErrorManager final : public QVComponent<IErrorManager, IConfigurable> {
 public:
  // The manager's interface `interfaceId` (only IErrorManager), without a reference; null when no
  // manager exists.
  static IErrorManager* GetErrorManager(std::uint32_t interfaceId);
  // Class factory: a new reference to the existing manager; STATUS_UNSUCCESSFUL when there is none.
  static NTSTATUS CreateInstance(void* context, IComponent** out);

  NTSTATUS QueryInterface(std::uint32_t iid, void** out) override;

  NTSTATUS ReportError(std::uint32_t facility, std::int32_t status, std::uint32_t file, std::uint32_t line,
                       std::uint64_t p1, std::uint64_t p2, std::uint64_t p3) override;
  void LogError(std::int32_t level, std::int32_t component, const char* format, ...) override
      __attribute__((format(printf, 4, 5)));
  void LogErrorV(std::int32_t level, std::int32_t component, const char* format, va_list arguments) override
      __attribute__((format(printf, 4, 0)));
  NTSTATUS SetConfiguration(const std::uint8_t* data, std::uint64_t size) override;

  // Hands a report to the manager's thread, which sends it as an error event; a report still queued
  // when the manager closes is sent then. STATUS_UNSUCCESSFUL once the queue is gone.
  NTSTATUS QueueReport(const ErrorReport& report);

  // Diagnostics: messages in the recent list, and the repeat count of the most recent one equal to
  // (level, component, text), or -1 when the list lacks it.
  std::uint32_t RecentMessageCount();
  std::int64_t RepeatCount(std::int32_t level, std::int32_t component, const char* text);

  // Debugger breaks asked for by rules so far (a break never stops a process without a debugger).
  static std::uint64_t DebugBreakCount();

 private:
  friend NTSTATUS CreateErrorManager(IErrorManager** out);
  friend void CloseErrorManager(IErrorManager* manager);

  struct RulesCopy;
  struct LogEntry;

  explicit ErrorManager(void* context);
  ~ErrorManager() override;

  NTSTATUS StartQueue();
  void StopQueue();
  static void QueueRoutine(LIST_ENTRY* entry, std::uint8_t cancelled, void* context);

  RulesCopy* ReferenceRules();
  static void DereferenceRules(RulesCopy* rules);
  void WriteReportLine(const ErrorReport& report);

  std::mutex rulesLock_;
  RulesCopy* rules_ = nullptr;

  std::recursive_mutex logLock_;
  LIST_ENTRY recent_;  // most recent first
  std::uint32_t recentCount_ = 0;

  std::mutex queueLock_;
  Utils::IQueue* queue_ = nullptr;  // one thread
};

NTSTATUS CreateErrorManager(IErrorManager** out);
void CloseErrorManager(IErrorManager* manager);

// Hands the message to the process's error manager; does nothing when there is none. Levels are the
// trace levels (2 error, 4 info, ...); the component number identifies the caller.
void LogError(std::int32_t level, std::int32_t component, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Sends one report as an error event on the bus of the current configuration: STATUS_NO_MEMORY when
// the event cannot be made, the look-up's status when there is no bus (the event is dropped).
NTSTATUS SendErrorEvent(const ErrorReport& report);

}  // namespace Error
