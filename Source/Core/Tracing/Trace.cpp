// The trace call's filters, the line it builds and where the line goes.

#include "Source/Core/Tracing/Trace.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "Platform/UnifiedLog/UnifiedLog.h"

std::atomic<std::uint32_t> g_TraceLevel{kQvTraceLevelError};
std::atomic<std::int32_t> g_TraceComponent{-1};

namespace {

// The system log (not the unified log's default handle) at a syslog priority.
void SystemLog(int priority, const char* text) { syslog(priority, "%s", text); }

struct LevelName {
  std::string_view name;
  std::uint32_t level;
};

constexpr LevelName kLevelNames[] = {
    {"none", kQvTraceLevelNone}, {"err", kQvTraceLevelError},   {"warn", kQvTraceLevelWarning},
    {"info", kQvTraceLevelInfo}, {"debug", kQvTraceLevelDebug},
};

}  // namespace

extern "C" {

bool QvTraceEnabled(std::uint32_t level, std::int32_t component) {
  const std::uint32_t current = g_TraceLevel.load(std::memory_order_relaxed);
  if (current < level) return false;
  const std::int32_t filter = g_TraceComponent.load(std::memory_order_relaxed);
  return filter == -1 || filter == component || current == 1;
}

std::uint64_t QvTraceWriteHeader(char* out, std::uint64_t room, const QvTraceHeaderValues*) {
  if (out != nullptr && room != 0) out[0] = '\0';
  return 0;
}

std::uint64_t QvTraceWriteFooter(char* out, std::uint64_t room, const QvTraceHeaderValues*) {
  if (out != nullptr && room != 0) out[0] = '\0';
  return 0;
}

std::uint64_t QvTracePrintInjectable(QvTracePartWriter prefix, QvTracePartWriter suffix, char* buffer,
                                     std::uint64_t size, const char* format, QvTraceArgList* arguments,
                                     const QvTraceHeaderValues* values) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  std::uint64_t used = 0;
  // A writer never gets to write its part's terminator past the buffer, and a count it returns
  // beyond its room is clipped.
  auto part = [&](QvTracePartWriter writer) {
    const std::uint64_t room = size - used;
    if (writer == nullptr || room < 2) return;
    const std::uint64_t wrote = writer(buffer + used, room, values);
    used += wrote < room ? wrote : room - 1;
    buffer[used] = '\0';
  };
  part(prefix);
  used += QvTracePrintImpl(buffer + used, size - used, format, arguments);
  part(suffix);
  buffer[used] = '\0';
  return used;
}

void QvTraceFlushBuffer(const char* line, std::uint64_t length) {
  if (line == nullptr) return;
  // Write drops the line when the default type is not enabled.
  using namespace Platform::UnifiedLog;
  Write("", "", Type::Default, std::string_view(line, strnlen(line, length)));
}

void QvTracePrintActual(const char* format, QvTraceArgList* arguments, const QvTraceHeaderValues* values) {
  char line[kQvTraceLineSize];
  const std::uint64_t length =
      QvTracePrintInjectable(&QvTraceWriteHeader, &QvTraceWriteFooter, line, sizeof line, format, arguments, values);
  QvTraceFlushBuffer(line, length);
}

std::uint32_t QvTraceSetLevelFromName(const char* name) {
  char text[160];
  std::uint32_t level = kQvTraceLevelNone;
  if (name == nullptr) {
    SystemLog(LOG_INFO, "No traceLevel set via morvekctl defaulting to none");
    name = "none";
  } else {
    bool known = false;
    for (const LevelName& row : kLevelNames) {
      if (row.name == name) {
        level = row.level;
        known = true;
      }
    }
    if (!known) {
      std::snprintf(text, sizeof text, "Unknown log level %.64s (none|err|warn|info|debug). Defaulting to off", name);
      SystemLog(LOG_ERR, text);
    }
  }
  g_TraceLevel.store(level, std::memory_order_relaxed);
  std::snprintf(text, sizeof text, "LogLevelUpdate: %.64s = trace level %u.", name, level);
  SystemLog(LOG_INFO, text);
  return level;
}

void QvTraceUpdateLogLevel() { QvTraceSetLevelFromName(nullptr); }

}  // extern "C"
