#include "Source/Morvekd/KernelExtension/GatewayLog.h"

#include "CoreUtils/QVMLogging.h"

#include <mutex>

namespace GatewayLog {
namespace {

std::mutex gLock;
Sink gSink;

QVMLogFlagOptions Flags(Level level) {
  switch (level) {
    case Level::error:
      return QVMLogFlagError;
    case Level::warn:
      return QVMLogFlagWarn;
    case Level::info:
      return QVMLogFlagInfo;
    case Level::debug:
      return QVMLogFlagDebug;
  }
  return QVMLogFlagDebug;
}

}  // namespace

void Write(Level level, std::string_view function, const std::string& text) {
  {
    std::lock_guard guard(gLock);
    if (gSink) {
      gSink(level, function, text);
      return;
    }
  }
  const QVMLogFlagOptions flags = Flags(level);
  if ((flags & QVMLogging::loggingLevel()) == 0) return;
  QVMLogging::logMessage(text, level != Level::error, flags, std::nullopt, 0, std::string(function));
}

void SetSink(Sink sink) {
  std::lock_guard guard(gLock);
  gSink = std::move(sink);
}

}  // namespace GatewayLog
