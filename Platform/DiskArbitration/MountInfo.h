#pragma once
// The kernel's per-process mount table (/proc/<pid>/mountinfo), one entry per line:
//   id parent major:minor root mount-point options [optional fields...] - fs-type source super-options
// Paths escape space, tab, line feed and backslash as three octal digits ("\040").

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::DiskArbitration {

struct MountEntry {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string root;
  std::string mountPoint;
  std::string fsType;
  std::string source;
};

// Every well-formed line, in table order; a malformed line is skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// True for the file-system types of network volumes.
bool IsNetworkFileSystem(std::string_view fsType);

}  // namespace Platform::DiskArbitration
