#include "Source/Morvekd/KernelExtension/GatewayLog.h"

#include <cstdio>
#include <mutex>

namespace GatewayLog {
namespace {

std::mutex gLock;
Sink gSink;

}  // namespace

void Write(Level level, std::string_view function, const std::string& text) {
  std::lock_guard guard(gLock);
  if (gSink) {
    gSink(level, function, text);
    return;
  }
  if (level == Level::error || level == Level::warn) {
    std::fprintf(stderr, "morvekd %.*s: %s\n", static_cast<int>(function.size()), function.data(), text.c_str());
  }
}

void SetSink(Sink sink) {
  std::lock_guard guard(gLock);
  gSink = std::move(sink);
}

}  // namespace GatewayLog
