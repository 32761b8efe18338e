#pragma once
// The logging front end of the object layer: Log::error / warn / info / debug take the message (a
// text, or a function producing it) and record the call site's file, function and line. The
// producer runs once on every call, before the level test; errors are logged synchronously.
// A caller may name its operation instead (Log::info(text, "startXPCService()")): the record then
// carries that name in place of the C++ signature of the call site, whose file and line it keeps.

#include "CoreUtils/QVMLogging.h"

#include <concepts>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>

struct Log {
  // The operation a record names, with the call site it comes from.
  struct Operation {
    Operation(const char* name, std::source_location where = std::source_location::current())
        : name(name), where(where) {}
    const char* name;
    std::source_location where;
  };

  template <class Producer>
  static void log(QVMLogFlagOptions flags, bool async, Producer&& producer,
                  std::source_location where = std::source_location::current()) {
    log(flags, async, std::forward<Producer>(producer), Operation(where.function_name(), where));
  }
  template <class Producer>
  static void log(QVMLogFlagOptions flags, bool async, Producer&& producer, Operation operation) {
    std::string text = Text(std::forward<Producer>(producer));
    if ((flags & QVMLogging::loggingLevel()) == 0) return;  // the call site's strings are not needed
    QVMLogging::logMessage(std::move(text), async, flags, std::string(operation.where.file_name()),
                           operation.where.line(), std::string(operation.name));
  }

  template <class Producer>
  static void error(Producer&& producer, std::source_location where = std::source_location::current()) {
    log(QVMLogFlagError, false, std::forward<Producer>(producer), where);
  }
  template <class Producer>
  static void error(Producer&& producer, Operation operation) {
    log(QVMLogFlagError, false, std::forward<Producer>(producer), operation);
  }
  template <class Producer>
  static void warn(Producer&& producer, std::source_location where = std::source_location::current()) {
    log(QVMLogFlagWarn, true, std::forward<Producer>(producer), where);
  }
  template <class Producer>
  static void warn(Producer&& producer, Operation operation) {
    log(QVMLogFlagWarn, true, std::forward<Producer>(producer), operation);
  }
  template <class Producer>
  static void info(Producer&& producer, std::source_location where = std::source_location::current()) {
    log(QVMLogFlagInfo, true, std::forward<Producer>(producer), where);
  }
  template <class Producer>
  static void info(Producer&& producer, Operation operation) {
    log(QVMLogFlagInfo, true, std::forward<Producer>(producer), operation);
  }
  template <class Producer>
  static void debug(Producer&& producer, std::source_location where = std::source_location::current()) {
    log(QVMLogFlagDebug, true, std::forward<Producer>(producer), where);
  }
  template <class Producer>
  static void debug(Producer&& producer, Operation operation) {
    log(QVMLogFlagDebug, true, std::forward<Producer>(producer), operation);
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
