#pragma once
// The one place the core's file and process helpers write log lines. Same arguments as the logging
// library's core-style entry point (options with the level bit, asynchronous flag, source file, line,
// function, printf-style format and arguments; %r prints an errno value); when that library is linked
// into the core, this function forwards to it and nothing else changes.

#include <cstdint>

constexpr std::uint64_t QvCoreLogError = 1;

void QvCoreLogWithOptions(std::uint64_t options, bool async, const char* filename, int line, const char* function,
                          const char* format, ...);

#define QV_CORE_LOG_ERROR(...) QvCoreLogWithOptions(QvCoreLogError, false, __FILE__, __LINE__, __func__, __VA_ARGS__)
