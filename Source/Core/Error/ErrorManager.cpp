#include "Source/Core/Error/ErrorManager.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "Platform/UnifiedLog/UnifiedLog.h"
#include "Source/Core/Error/ErrorRules.h"
#include "Source/Core/EventBus/IEventBus.h"
#include "Source/Core/Events/EventTime.h"
#include "Source/Core/Memory/Pool.h"

namespace Error {

std::atomic<std::uint32_t> g_LoggingContextFlags{0};

namespace {

constexpr std::uint32_t kErrorTag = PoolTag("QVer");

std::atomic<EventBusLookup> gEventBusLookup{nullptr};
std::atomic<std::uint64_t> gDebugBreaks{0};

// The process's manager; guarded so that a caller never takes a reference to a manager being closed.
std::mutex gManagerLock;
ErrorManager* gManager = nullptr;

// A log line goes to the default unified log as an error, when the logging flags and the log allow.
void WriteLine(const char* text) {
  if ((g_LoggingContextFlags.load(std::memory_order_relaxed) & kLogToUnifiedLog) == 0) return;
  // Write drops the line when the error type is not enabled.
  using namespace Platform::UnifiedLog;
  Write("", "", Type::Error, text);
}

void WriteMessageLine(std::int32_t component, const char* text) {
  char line[kMessageTextSize + 32];
  std::snprintf(line, sizeof line, "Quorvantine(%d): %s", component, text);
  WriteLine(line);
}

// A place for a debugger to stop at when a rule asks for a break. Nothing here signals the process,
// so without a debugger attached the process goes on.
__attribute__((noinline)) void DebuggerBreakpoint(const ErrorReport* report) {
  gDebugBreaks.fetch_add(1, std::memory_order_relaxed);
  asm volatile("" : : "r"(report) : "memory");
}

struct QueuedReport {
  LIST_ENTRY link;
  ErrorReport report;
};

}  // namespace

struct ErrorManager::RulesCopy {
  std::atomic<std::uint32_t> references;
  std::uint64_t length;
  std::uint8_t* bytes;  // follows the record in the same block
};

struct ErrorManager::LogEntry {
  LIST_ENTRY link;
  std::uint64_t timeStamp;
  std::uint32_t repeatCount;
  std::int32_t level;
  std::int32_t component;
  char text[kMessageTextSize];
};

void SetEventBusLookup(EventBusLookup lookup) { gEventBusLookup.store(lookup, std::memory_order_release); }

NTSTATUS SendErrorEvent(const ErrorReport& report) {
  IEvent* event = nullptr;
  NTSTATUS status = ErrorEvent::Create(nullptr, report, &event);
  if (!NT_SUCCESS(status)) return status;
  IEventBus* bus = nullptr;
  const EventBusLookup lookup = gEventBusLookup.load(std::memory_order_acquire);
  status = lookup == nullptr ? STATUS_QV_NO_EVENT_BUS
                             : lookup(nullptr, IEventBus::kInterfaceId, reinterpret_cast<void**>(&bus));
  if (NT_SUCCESS(status) && bus == nullptr) status = STATUS_QV_NO_EVENT_BUS;
  if (!NT_SUCCESS(status)) {
    event->Release();  // no bus: the event is dropped
    return status;
  }
  bus->QVThrow(event);  // the bus takes over the event's reference
  bus->Release();
  return STATUS_SUCCESS;
}

ErrorManager::ErrorManager(void* context) : QVComponent(context) { InitializeListHead(&recent_); }

ErrorManager::~ErrorManager() {
  {
    // Released without CloseErrorManager: the process-wide pointer must not outlive the manager.
    std::lock_guard guard(gManagerLock);
    if (gManager == this) gManager = nullptr;
  }
  StopQueue();
  while (!IsListEmpty(&recent_)) FreePool(CONTAINING_RECORD(RemoveHeadList(&recent_), LogEntry, link), kErrorTag);
  DereferenceRules(rules_);
}

IErrorManager* ErrorManager::GetErrorManager(std::uint32_t interfaceId) {
  std::lock_guard guard(gManagerLock);
  if (gManager == nullptr || interfaceId != IErrorManager::kInterfaceId) return nullptr;
  return gManager;
}

NTSTATUS ErrorManager::CreateInstance(void*, IComponent** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  std::lock_guard guard(gManagerLock);
  if (gManager == nullptr || !gManager->TryAddRef()) {
    *out = nullptr;
    return STATUS_UNSUCCESSFUL;
  }
  *out = gManager->AsComponent();
  return STATUS_SUCCESS;
}

NTSTATUS ErrorManager::QueryInterface(std::uint32_t iid, void** out) {
  const NTSTATUS status = QVComponent::QueryInterface(iid, out);
  return status == STATUS_NOINTERFACE ? STATUS_NOT_SUPPORTED : status;
}

NTSTATUS ErrorManager::StartQueue() {
  return Utils::CreateQueueInstance(&QueueRoutine, 1, nullptr, nullptr, nullptr, &queue_);
}

void ErrorManager::StopQueue() {
  Utils::IQueue* queue = nullptr;
  {
    std::lock_guard guard(queueLock_);
    queue = queue_;
    queue_ = nullptr;
  }
  delete queue;  // stops the thread and sends what is still queued
}

void ErrorManager::QueueRoutine(LIST_ENTRY* entry, std::uint8_t, void*) {
  // A report is sent also when the queue is being destroyed.
  auto* queued = CONTAINING_RECORD(entry, QueuedReport, link);
  SendErrorEvent(queued->report);
  FreePool(queued, kErrorTag);
}

NTSTATUS ErrorManager::QueueReport(const ErrorReport& report) {
  auto* queued = static_cast<QueuedReport*>(AllocatePool(NonPagedPool, sizeof(QueuedReport), kErrorTag));
  if (queued == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  queued->report = report;
  std::lock_guard guard(queueLock_);
  if (queue_ == nullptr) {
    FreePool(queued, kErrorTag);
    return STATUS_UNSUCCESSFUL;
  }
  queue_->Enqueue(&queued->link);
  return STATUS_SUCCESS;
}

ErrorManager::RulesCopy* ErrorManager::ReferenceRules() {
  std::lock_guard guard(rulesLock_);
  if (rules_ != nullptr) rules_->references.fetch_add(1, std::memory_order_relaxed);
  return rules_;
}

void ErrorManager::DereferenceRules(RulesCopy* rules) {
  if (rules == nullptr || rules->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  rules->~RulesCopy();
  FreePool(rules, kErrorTag);
}

NTSTATUS ErrorManager::SetConfiguration(const std::uint8_t* data, std::uint64_t size) {
  const NTSTATUS status = ValidateErrorRules(data, size);
  if (!NT_SUCCESS(status)) return status;
  void* block = AllocatePool(NonPagedPool, sizeof(RulesCopy) + size, kErrorTag);
  if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto* copy = new (block) RulesCopy{{1}, size, static_cast<std::uint8_t*>(block) + sizeof(RulesCopy)};
  std::memcpy(copy->bytes, data, size);
  RulesCopy* previous = nullptr;
  {
    std::lock_guard guard(rulesLock_);
    previous = rules_;
    rules_ = copy;
  }
  DereferenceRules(previous);  // freed once no report still reads it
  return STATUS_SUCCESS;
}

void ErrorManager::WriteReportLine(const ErrorReport& report) {
  char line[160];
  std::snprintf(line, sizeof line, "Quorvantine(%d): Error Manager reported error in %d: %d:%d - 0x%x\n",
                kErrorManagerComponent, static_cast<int>(report.facility), static_cast<int>(report.file),
                static_cast<int>(report.line), static_cast<unsigned>(report.status));
  WriteLine(line);
}

NTSTATUS ErrorManager::ReportError(std::uint32_t facility, std::int32_t status, std::uint32_t file, std::uint32_t line,
                                   std::uint64_t p1, std::uint64_t p2, std::uint64_t p3) {
  const ErrorReport report{facility, status, file, line, p1, p2, p3};
  std::uint32_t flags = 0;
  if (RulesCopy* rules = ReferenceRules()) {
    flags = FindErrorRuleFlags(rules->bytes, rules->length, facility, status);
    DereferenceRules(rules);
  }
  if (flags & kErrorRuleWriteLog) WriteReportLine(report);
  NTSTATUS result = STATUS_SUCCESS;
  if (flags & kErrorRuleSendEvent) result = SendErrorEvent(report);
  if (flags & kErrorRuleDebugBreak) DebuggerBreakpoint(&report);
  return result;
}

void ErrorManager::LogError(std::int32_t level, std::int32_t component, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  LogErrorV(level, component, format, arguments);
  va_end(arguments);
}

void ErrorManager::LogErrorV(std::int32_t level, std::int32_t component, const char* format, va_list arguments) {
  if (format == nullptr) return;
  // Formatting and time stamping happen before the lock; a message that cannot be allocated is lost.
  auto* entry = static_cast<LogEntry*>(AllocatePool(NonPagedPool, sizeof(LogEntry), kErrorTag));
  if (entry == nullptr) return;
  std::memset(entry, 0, sizeof *entry);
  entry->timeStamp = Events::CurrentFileTime();
  entry->level = level;
  entry->component = component;
  va_list copy;
  va_copy(copy, arguments);
  std::vsnprintf(entry->text, sizeof entry->text, format, copy);
  va_end(copy);

  if (g_LoggingContextFlags.load(std::memory_order_relaxed) & kLogBypassRecentList) {
    WriteMessageLine(component, entry->text);
    FreePool(entry, kErrorTag);
    return;
  }

  std::lock_guard guard(logLock_);
  for (LIST_ENTRY* link = recent_.Flink; link != &recent_; link = link->Flink) {
    auto* known = CONTAINING_RECORD(link, LogEntry, link);
    if (known->level != level || known->component != component ||
        std::memcmp(known->text, entry->text, sizeof entry->text) != 0) {
      continue;
    }
    // A clock that went back counts as a new window: the message is written again rather than lost.
    if (entry->timeStamp >= known->timeStamp && entry->timeStamp - known->timeStamp < kRepeatWindowTicks) {
      ++known->repeatCount;
      RemoveEntryList(&known->link);
      InsertHeadList(&recent_, &known->link);
      FreePool(entry, kErrorTag);
      return;
    }
    RemoveEntryList(&known->link);
    FreePool(known, kErrorTag);
    --recentCount_;
    break;
  }
  InsertHeadList(&recent_, &entry->link);
  ++recentCount_;
  WriteMessageLine(component, entry->text);
  if (recentCount_ > kRecentMessageLimit) {
    FreePool(CONTAINING_RECORD(RemoveTailList(&recent_), LogEntry, link), kErrorTag);
    --recentCount_;
  }
}

std::uint32_t ErrorManager::RecentMessageCount() {
  std::lock_guard guard(logLock_);
  return recentCount_;
}

std::int64_t ErrorManager::RepeatCount(std::int32_t level, std::int32_t component, const char* text) {
  std::lock_guard guard(logLock_);
  for (LIST_ENTRY* link = recent_.Flink; link != &recent_; link = link->Flink) {
    auto* known = CONTAINING_RECORD(link, LogEntry, link);
    if (known->level == level && known->component == component && std::strcmp(known->text, text) == 0) {
      return known->repeatCount;
    }
  }
  return -1;
}

std::uint64_t ErrorManager::DebugBreakCount() { return gDebugBreaks.load(std::memory_order_relaxed); }

NTSTATUS CreateErrorManager(IErrorManager** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  {
    std::lock_guard guard(gManagerLock);
    if (gManager != nullptr) return STATUS_UNSUCCESSFUL;
  }
  // Made outside the lock: a manager that fails to start is released, and its destructor takes it.
  auto* manager = new (std::nothrow) ErrorManager(nullptr);
  if (manager == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS status = manager->StartQueue();
  if (!NT_SUCCESS(status)) {
    manager->Release();
    return status;
  }
  {
    std::lock_guard guard(gManagerLock);
    if (gManager == nullptr) {
      gManager = manager;
      *out = manager;
      return STATUS_SUCCESS;
    }
  }
  // Another thread created the process's manager meanwhile.
  manager->StopQueue();
  manager->Release();
  return STATUS_UNSUCCESSFUL;
}

void CloseErrorManager(IErrorManager* manager) {
  if (manager == nullptr) return;
  ErrorManager* own = nullptr;
  {
    std::lock_guard guard(gManagerLock);
    if (gManager == nullptr || static_cast<IErrorManager*>(gManager) != manager) return;
    own = gManager;
    gManager = nullptr;
  }
  own->StopQueue();  // reports still queued are sent
  own->Release();
}

void LogError(std::int32_t level, std::int32_t component, const char* format, ...) {
  ErrorManager* manager = nullptr;
  {
    std::lock_guard guard(gManagerLock);
    if (gManager == nullptr || !gManager->TryAddRef()) return;
    manager = gManager;
  }
  va_list arguments;
  va_start(arguments, format);
  manager->LogErrorV(level, component, format, arguments);
  va_end(arguments);
  manager->Release();
}

}  // namespace Error
