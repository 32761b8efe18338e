#pragma once
// The one place where the kernel gateway, the containment exemptions and the users of the kernel's data
// queues write log entries: they go to the logging library (errors synchronously, the rest
// asynchronously), or to a sink that tests install.

#include <functional>
#include <string>
#include <string_view>

namespace GatewayLog {

enum class Level { error, warn, info, debug };

void Write(Level level, std::string_view function, const std::string& text);

inline void Error(std::string_view function, const std::string& text) { Write(Level::error, function, text); }
inline void Debug(std::string_view function, const std::string& text) { Write(Level::debug, function, text); }

// Receives every entry in place of the default output (tests); an empty function restores it.
using Sink = std::function<void(Level, std::string_view function, const std::string& text)>;
void SetSink(Sink sink);

}  // namespace GatewayLog
