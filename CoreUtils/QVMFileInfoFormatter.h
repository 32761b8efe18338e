#pragma once
// Prefixes the text with "[file:line:function] ", the file shown as its last path component.

#include "CoreUtils/QVMLogFormatter.h"

class QVMFileInfoFormatter : public QVMLogFormatter {
 public:
  std::string formattedLogMessage(const QVMLogMessage& message) const override;
};
