#include "Source/SSLDaemon/Handlers/RootFolder.h"

#include <fcntl.h>

#include <cerrno>

#include "Platform/Root/Root.h"

namespace QvdKernelPath {

LastPart SplitLast(std::string_view resolved) {
  const bool directory = resolved.size() > 1 && resolved.back() == '/';
  const std::string_view bare = directory ? resolved.substr(0, resolved.size() - 1) : resolved;
  const std::size_t slash = bare.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == bare.size()) return {"/", "."};
  std::string name(bare.substr(slash + 1));
  if (directory) name += '/';
  return {std::string(bare.substr(0, slash + 1)), std::move(name)};
}

RootFolder::RootFolder() : fd_(::open(Platform::SystemPath("/").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
  if (!fd_) error_ = errno;
}

std::expected<PathWalk::Fd, int> RootFolder::Open(std::string_view resolved) const {
  return OpenFrom(fd_.get(), resolved);
}

std::expected<PathWalk::Fd, int> RootFolder::OpenFrom(int folder, std::string_view path) const {
  if (!fd_) return std::unexpected(error_);
  return PathWalk::OpenUnder(fd_.get(), folder, path);
}

}  // namespace QvdKernelPath
