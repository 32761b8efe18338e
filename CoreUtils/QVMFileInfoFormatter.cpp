#include "CoreUtils/QVMFileInfoFormatter.h"

#include <string_view>

namespace {

// The last path component, as a path library gives it: trailing slashes are ignored.
std::string_view LastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return path;
  return path.substr(slash + 1);
}

}  // namespace

std::string QVMFileInfoFormatter::formattedLogMessage(const QVMLogMessage& message) const {
  const auto& file = message.filename();
  const auto& function = message.function();
  if (!file && !function) return message.message();
  std::string text = "[";
  if (file) {
    text += LastComponent(*file);
    text += ':';
    text += std::to_string(message.line());
    if (function) text += ':';
  }
  if (function) text += *function;
  text += "] ";
  text += message.message();
  return text;
}
