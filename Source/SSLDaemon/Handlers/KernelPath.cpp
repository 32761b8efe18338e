#include "Source/SSLDaemon/Handlers/KernelPath.h"

#include <vector>

namespace QvdKernelPath {

std::optional<std::string> Resolve(std::string_view kernelPath) {
  if (kernelPath.empty() || kernelPath.front() != '/') return std::nullopt;
  std::vector<std::string_view> parts;
  bool directory = false;
  std::size_t start = 1;
  while (start <= kernelPath.size()) {
    std::size_t end = kernelPath.find('/', start);
    if (end == std::string_view::npos) end = kernelPath.size();
    const std::string_view part = kernelPath.substr(start, end - start);
    // A path that ends in "/", "." or ".." names a directory.
    directory = part.empty() || part == "." || part == "..";
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string resolved;
  for (const std::string_view part : parts) {
    resolved += '/';
    resolved += part;
  }
  if (resolved.empty() || directory) resolved += '/';
  return resolved;
}

}  // namespace QvdKernelPath
