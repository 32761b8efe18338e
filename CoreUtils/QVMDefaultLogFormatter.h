#pragma once
// The standard line: "time process[pid:thread:queue] (LEVEL) text", the text optionally produced by a
// wrapped formatter (the file-info formatter in the daemon).

#include "CoreUtils/QVMLogFormatter.h"

#include <memory>

class QVMDefaultLogFormatter : public QVMLogFormatter {
 public:
  QVMDefaultLogFormatter() = default;
  static std::shared_ptr<QVMDefaultLogFormatter> init() { return std::make_shared<QVMDefaultLogFormatter>(); }
  static std::shared_ptr<QVMDefaultLogFormatter> initWithDebugInfoFormatter(
      std::shared_ptr<const QVMLogFormatter> debugInfoFormatter);

  const std::shared_ptr<const QVMLogFormatter>& debugInfoFormatter() const { return debugInfoFormatter_; }
  std::string formattedLogMessage(const QVMLogMessage& message) const override;

 private:
  std::shared_ptr<const QVMLogFormatter> debugInfoFormatter_;
};

// The label shown for the record's thread: the queue label, or the thread name for records made on
// a global concurrent queue, whose label says nothing about the work.
std::optional<std::string> QVMThreadLabel(const QVMLogMessage& message);

// "(ERROR) ", "(WARNING) ", "(info) ", "(debug) ", or empty for anything but exactly one level bit.
const char* QVMLevelTag(QVMLogFlagOptions flags);
