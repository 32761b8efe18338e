#include "CoreUtils/QVMLogMessage.h"

QVMLogMessage::QVMLogMessage(Key, std::string message, QVMLogFlagOptions flags, std::optional<std::string> filename,
                             std::uint64_t line, std::optional<std::string> function, double timestamp,
                             QVMTimeval timeval, QVMTimezone timezone, std::uint64_t threadID,
                             std::optional<std::string> threadName, std::string queueLabel, std::string processName,
                             std::int32_t pid)
    : flags_(flags),
      message_(std::move(message)),
      filename_(std::move(filename)),
      line_(line),
      function_(std::move(function)),
      timestamp_(timestamp),
      timeval_(timeval),
      timezone_(timezone),
      threadID_(threadID),
      threadName_(std::move(threadName)),
      queueLabel_(std::move(queueLabel)),
      processName_(std::move(processName)),
      processIdentifier_(pid) {}

std::shared_ptr<const QVMLogMessage> QVMLogMessage::initWithMessage(
    std::string message, QVMLogFlagOptions flags, std::optional<std::string> filename, std::uint64_t line,
    std::optional<std::string> function, double timestamp, QVMTimeval timeval, QVMTimezone timezone,
    std::uint64_t threadID, std::optional<std::string> threadName, std::string queueLabel, std::string processName,
    std::int32_t pid) {
  return std::make_shared<const QVMLogMessage>(
      Key{}, std::move(message), flags, std::move(filename), line, std::move(function), timestamp, timeval, timezone,
      threadID, std::move(threadName), std::move(queueLabel), std::move(processName), pid);
}
