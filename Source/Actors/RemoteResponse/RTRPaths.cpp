#include "Source/Actors/RemoteResponse/RTRPaths.h"

#include <filesystem>

namespace RTRPaths {

std::string Standardized(const std::string& path) {
  if (path.empty()) return path;
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

std::string Resolved(const std::string& directory, const std::string& path) {
  if (!path.empty() && path.front() == '/') return Standardized(path);
  return Standardized(directory + "/" + path);
}

bool IsInside(const std::string& path, const std::string& directory) {
  const std::string dir = Standardized(directory);
  const std::string item = Standardized(path);
  if (dir.empty() || item.size() <= dir.size() || item.compare(0, dir.size(), dir) != 0) return false;
  return dir == "/" || item[dir.size()] == '/';
}

}  // namespace RTRPaths
