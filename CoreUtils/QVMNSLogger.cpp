#include "CoreUtils/QVMNSLogger.h"

#include "Platform/UnifiedLog/UnifiedLog.h"

void QVMNSLogger::logMessage(const QVMLogMessage& message) { Platform::UnifiedLog::NSLog(textFor(message)); }
