#pragma once
// One log record: the text and everything known about where and when it was made. Immutable; built
// on the logging thread so that the thread, queue and time are the caller's.

#include "CoreUtils/QVMLogFlags.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct QVMTimeval {
  std::int64_t tv_sec = 0;
  std::int32_t tv_usec = 0;
};

struct QVMTimezone {
  std::int32_t tz_minuteswest = 0;
  std::int32_t tz_dsttime = 0;
};

class QVMLogMessage {
  struct Key {};

 public:
  // Captures the calling thread's context (time from the process clock, thread id and name, the
  // current dispatch queue's label, process name and id).
  static std::shared_ptr<const QVMLogMessage> logMessageWithMessage(std::string message, QVMLogFlagOptions flags,
                                                                    std::optional<std::string> filename,
                                                                    std::uint64_t line,
                                                                    std::optional<std::string> function);

  // The designated constructor: every field given.
  static std::shared_ptr<const QVMLogMessage> initWithMessage(
      std::string message, QVMLogFlagOptions flags, std::optional<std::string> filename, std::uint64_t line,
      std::optional<std::string> function, double timestamp, QVMTimeval timeval, QVMTimezone timezone,
      std::uint64_t threadID, std::optional<std::string> threadName, std::string queueLabel, std::string processName,
      std::int32_t pid);

  QVMLogMessage(Key, std::string message, QVMLogFlagOptions flags, std::optional<std::string> filename,
                std::uint64_t line, std::optional<std::string> function, double timestamp, QVMTimeval timeval,
                QVMTimezone timezone, std::uint64_t threadID, std::optional<std::string> threadName,
                std::string queueLabel, std::string processName, std::int32_t pid);

  QVMLogFlagOptions flags() const { return flags_; }
  const std::string& message() const { return message_; }
  const std::optional<std::string>& filename() const { return filename_; }
  std::uint64_t line() const { return line_; }
  const std::optional<std::string>& function() const { return function_; }
  // Seconds since 1970, the same instant as timeval.
  double timestamp() const { return timestamp_; }
  QVMTimeval timeval() const { return timeval_; }
  QVMTimezone timezone() const { return timezone_; }
  std::uint64_t threadID() const { return threadID_; }
  const std::optional<std::string>& threadName() const { return threadName_; }
  const std::string& queueLabel() const { return queueLabel_; }
  const std::string& processName() const { return processName_; }
  std::int32_t processIdentifier() const { return processIdentifier_; }

 private:
  QVMLogFlagOptions flags_;
  std::string message_;
  std::optional<std::string> filename_;
  std::uint64_t line_;
  std::optional<std::string> function_;
  double timestamp_;
  QVMTimeval timeval_;
  QVMTimezone timezone_;
  std::uint64_t threadID_;
  std::optional<std::string> threadName_;
  std::string queueLabel_;
  std::string processName_;
  std::int32_t processIdentifier_;
};
