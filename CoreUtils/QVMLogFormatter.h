#pragma once
// Turns a log record into the text a sink writes.

#include "CoreUtils/QVMLogMessage.h"

#include <string>

class QVMLogFormatter {
 public:
  virtual ~QVMLogFormatter() = default;
  virtual std::string formattedLogMessage(const QVMLogMessage& message) const = 0;
};
