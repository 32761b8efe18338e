#pragma once
// The one place where the kernel gateway and the containment exemptions write log entries, so they move
// to the logging library in one step. Until then errors and warnings go to stderr; info and debug are
// dropped (the daemon runs the object layer's log with a level mask of 0).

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
