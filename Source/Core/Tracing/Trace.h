#pragma once
// The core's trace facility: a trace call carries a level, a component number, three context values
// and a printf-like format with the NT extensions (counted strings, wide strings, GUIDs, status codes,
// time stamps, errno). A call that passes the level and component filters is formatted into one line
// of at most 239 characters and written to the default unified log.
//
// Format extensions, matched in this order at each '%' (the first token that matches wins):
//   %%  %Z (const STRING*)  %wZ %lZ (const UNICODE_STRING*)  %C %lc %wc (character)
//   %S %ls %ws (zero-terminated const char16_t*)  %I32<c> (32-bit, formatted "%<c>")
//   %I64<c> %I<c> (64-bit, formatted "%ll<c>")  %i (32-bit, "%d")  %!GUID! (const GUID*)
//   %!STATUS! (NTSTATUS, "STATUS=0x%08X")  %!TIMESTAMP! (64-bit, "Time: %lx")  %!ERRNO! (errno value)
// Any other conversion is one standard conversion of one integer, pointer or text argument, with the
// literal characters that follow it up to the next blank or '%'. A conversion that needs a floating
// value or a '*' width or precision, an argument that is missing or of another kind, or an incomplete
// conversion is written as its own text, so a wrong call shows in the log instead of reading memory.

#include <atomic>
#include <cstdint>

#include "Source/Core/Tracing/TraceArgs.h"

// Trace levels.
inline constexpr std::uint32_t kQvTraceLevelNone = 0;
inline constexpr std::uint32_t kQvTraceLevelError = 2;
inline constexpr std::uint32_t kQvTraceLevelWarning = 3;
inline constexpr std::uint32_t kQvTraceLevelInfo = 4;
inline constexpr std::uint32_t kQvTraceLevelDebug = 5;

// The size of a trace line's buffer; a line holds at most kQvTraceLineSize - 1 characters.
inline constexpr std::uint64_t kQvTraceLineSize = 240;

// Process-wide level (initially 2) and component filter (initially -1: every component). Level 1
// lets every component through whatever the filter says.
extern std::atomic<std::uint32_t> g_TraceLevel;
extern std::atomic<std::int32_t> g_TraceComponent;

extern "C" {

// The values of a trace call that the header and footer writers are handed.
struct QvTraceHeaderValues {
  std::uint32_t level;
  std::int32_t component;
  std::uint64_t context1;
  std::uint64_t context2;
  std::int32_t context3;
};

// Writes at most room - 1 characters at `out` (room >= 1) and returns how many it wrote.
using QvTracePartWriter = std::uint64_t (*)(char* out, std::uint64_t room, const QvTraceHeaderValues* values);

// Formats `format` with `arguments` into `buffer` of `size` bytes; returns the characters written.
// The buffer is always zero-terminated (nothing is written when size is 0).
std::uint64_t QvTracePrintImpl(char* buffer, std::uint64_t size, const char* format, QvTraceArgList* arguments);

// As QvTracePrintImpl with an optional prefix writer called first and an optional suffix writer
// called last; every part is clipped so that the whole stays below `size` and zero-terminated.
// Returns the length of the line.
std::uint64_t QvTracePrintInjectable(QvTracePartWriter prefix, QvTracePartWriter suffix, char* buffer,
                                     std::uint64_t size, const char* format, QvTraceArgList* arguments,
                                     const QvTraceHeaderValues* values);

// Formats one line (header, message, footer) in a buffer of kQvTraceLineSize bytes and flushes it.
void QvTracePrintActual(const char* format, QvTraceArgList* arguments, const QvTraceHeaderValues* values);

// The header and footer of a line: empty on this platform.
std::uint64_t QvTraceWriteHeader(char* out, std::uint64_t room, const QvTraceHeaderValues* values);
std::uint64_t QvTraceWriteFooter(char* out, std::uint64_t room, const QvTraceHeaderValues* values);

// Writes a line to the default unified log at the default type when that type is enabled. A null
// line is ignored; the line ends at `length` or at its first zero, whichever comes first.
void QvTraceFlushBuffer(const char* line, std::uint64_t length);

// Resets the trace level from the level name stored for the daemon's control tool. No name is stored
// in this system, so the level becomes 0 ("none").
void QvTraceUpdateLogLevel();

// The level of a stored level name: "none" 0, "err" 2, "warn" 3, "info" 4, "debug" 5, matched
// exactly; a null name (none stored) and every other name give 0. Logs what it decided.
std::uint32_t QvTraceSetLevelFromName(const char* name);

// The level and component filters of a call at `level` for `component` (steps 1 and 2 of a call).
bool QvTraceEnabled(std::uint32_t level, std::int32_t component);

}  // extern "C"

// The trace call. A call above the current level costs one load and one branch; the arguments are
// captured only for a call that passes.
template <typename... Args>
inline void QvTracePrint(std::uint32_t level, std::int32_t component, std::uint64_t context1, std::uint64_t context2,
                         std::int32_t context3, const char* format, const Args&... args) {
  if (g_TraceLevel.load(std::memory_order_relaxed) < level) [[likely]] {
    return;
  }
  if (!QvTraceEnabled(level, component)) return;
  const auto captured = QvCaptureTraceArgs(args...);
  QvTraceArgList list = captured.List();
  const QvTraceHeaderValues values{level, component, context1, context2, context3};
  QvTracePrintActual(format, &list, &values);
}

// A trace call without context values.
#define QV_TRACE(level, component, ...) QvTracePrint((level), (component), 0, 0, 0, __VA_ARGS__)
