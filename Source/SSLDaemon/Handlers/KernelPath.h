#pragma once
// Paths the kernel names in its file requests, placed under the install root. They are resolved as
// text before they are used: "." and empty parts go, ".." takes back the part before it and stays at
// the top where there is none, so no request reaches outside the root however it is spelt.

#include <optional>
#include <string>
#include <string_view>

namespace QvdKernelPath {

// The absolute path `kernelPath` names, without "." or ".." parts; a trailing slash is kept (the path
// then names a directory). None for a path that is not absolute.
std::optional<std::string> Resolve(std::string_view kernelPath);

}  // namespace QvdKernelPath
