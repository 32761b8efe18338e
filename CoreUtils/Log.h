#pragma once
// The logging front end of the object layer: Log::error / warn / info / debug take the message (a
// text, or a function producing it) and record the call site's file, function and line. The
// producer runs once on every call, before the level test; errors are logged synchronously.

#include "CoreUtils/QVMLogging.h"

#include <concepts>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>

struct Log {
  template <class Producer>
  static void log(QVMLogFlagOptions flags, bool async, Producer&& producer,
                  std::source_location where = std::source_location::current()) {
    std::string text = Text(std::forward<Producer>(producer));
    if ((flags & QVMLogging::loggingLevel()) == 0) return;  // the call site's strings are not needed
    QVMLogging::logMessage(std::move(text), async, flags, std::string(where.file_name()), where.line(),
                           std::string(where.function_name()));
  }

  template <class Producer>
  static void error(Producer&& producer, std::source_location where = std::source_location::current()) {
    log(QVMLogFlagError, false, std::forward<Producer>(producer), where);
  }
  template <class Producer>
  static void warn(Producer&& producer, std::source_location where = std::source_location::current()) {
    log(QVMLogFlagWarn, true, std::forward<Producer>(producer), where);
  }
  template <class Producer>
  static void info(Producer&& producer, std::source_location where = std::source_location::current()) {
    log(QVMLogFlagInfo, true, std::forward<Producer>(producer), where);
  }
  template <class Producer>
  static void debug(Producer&& producer, std::source_location where = std::source_location::current()) {
    log(QVMLogFlagDebug, true, std::forward<Producer>(producer), where);
  }

 private:
  template <class Producer>
  static std::string Text(Producer&& producer) {
    if constexpr (std::is_invocable_v<Producer>) {
      return std::string(std::forward<Producer>(producer)());
    } else {
      return std::string(std::forward<Producer>(producer));
    }
  }
};
