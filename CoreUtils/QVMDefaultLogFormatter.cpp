#include "CoreUtils/QVMDefaultLogFormatter.h"

#include "CoreUtils/QVMGlobalQueueLabel.h"

#include <cstdio>
#include <ctime>

namespace {

// "2020-06-01 13:45:02.123456+0200" in local time; empty when the conversion fails.
std::string LocalTimeText(QVMTimeval tv) {
  const std::time_t seconds = static_cast<std::time_t>(tv.tv_sec);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return {};
  char buffer[32];
  std::size_t used = std::strftime(buffer, sizeof buffer, "%F %T", &local);
  if (used == 0) return {};
  const int written = std::snprintf(buffer + used, sizeof buffer - used, ".%06d", static_cast<int>(tv.tv_usec));
  if (written < 0 || static_cast<std::size_t>(written) >= sizeof buffer - used) return {};
  used += static_cast<std::size_t>(written);
  const std::size_t zone = std::strftime(buffer + used, sizeof buffer - used, "%z", &local);
  return std::string(buffer, used + zone);
}

}  // namespace

std::shared_ptr<QVMDefaultLogFormatter> QVMDefaultLogFormatter::initWithDebugInfoFormatter(
    std::shared_ptr<const QVMLogFormatter> debugInfoFormatter) {
  auto formatter = std::make_shared<QVMDefaultLogFormatter>();
  formatter->debugInfoFormatter_ = std::move(debugInfoFormatter);
  return formatter;
}

std::optional<std::string> QVMThreadLabel(const QVMLogMessage& message) {
  const std::string& label = message.queueLabel();
  const std::string_view prefix = QVMGlobalQueueLabelPrefix();
  const bool global = label.starts_with(prefix) || label.ends_with("-priority");
  if (!global) return label;
  return message.threadName();
}

const char* QVMLevelTag(QVMLogFlagOptions flags) {
  switch (flags) {
    case QVMLogFlagError:
      return "(ERROR) ";
    case QVMLogFlagWarn:
      return "(WARNING) ";
    case QVMLogFlagInfo:
      return "(info) ";
    case QVMLogFlagDebug:
      return "(debug) ";
    default:
      return "";
  }
}

std::string QVMDefaultLogFormatter::formattedLogMessage(const QVMLogMessage& message) const {
  std::string line = LocalTimeText(message.timeval());
  line += ' ';
  line += message.processName();
  line += '[';
  line += std::to_string(message.processIdentifier());
  line += ':';
  line += std::to_string(message.threadID());
  if (auto label = QVMThreadLabel(message)) {
    line += ':';
    line += *label;
  }
  line += "] ";
  line += QVMLevelTag(message.flags());
  line += debugInfoFormatter_ ? debugInfoFormatter_->formattedLogMessage(message) : message.message();
  return line;
}
