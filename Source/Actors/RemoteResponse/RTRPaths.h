#pragma once
// Path handling of the file commands: lexical standardizing and containment, without touching the
// process's current directory.

#include <string>

namespace RTRPaths {

// `path` with "." and ".." components and redundant separators resolved lexically, and no trailing
// separator (except for "/" itself). ".." above the root stays at the root.
std::string Standardized(const std::string& path);

// `path` itself when absolute, else `directory` + "/" + `path`; standardized.
std::string Resolved(const std::string& directory, const std::string& path);

// True when the standardized `path` lies strictly inside the standardized `directory`.
bool IsInside(const std::string& path, const std::string& directory);

}  // namespace RTRPaths
