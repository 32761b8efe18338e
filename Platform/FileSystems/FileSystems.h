#pragma once
// What the system says about the file system that holds an open file: its type name in the source
// platform's words and the device it is mounted from. See README.md for the Linux mapping.

#include <string>
#include <string_view>

namespace Platform {

struct FileSystemDescription {
  std::string typeName;     // "apfs" for local disk file systems, else the mount table's own type
  std::string mountedFrom;  // the mount's source, e.g. "/dev/vda1"; empty when the mount table lacks it
};

// 0 on success, else the errno of the failing call (fstat, fstatfs, or ENOENT when the mount table
// has no line for the file's mount).
int DescribeFileSystem(int descriptor, FileSystemDescription* description);

// Replaces DescribeFileSystem's implementation (tests); null restores the real one.
using FileSystemDescriber = int (*)(int descriptor, FileSystemDescription* description);
void SetFileSystemDescriber(FileSystemDescriber describer);

// The source platform's name for a Linux file-system magic number, or an empty view when the
// magic is not one of the local disk file systems.
std::string_view LocalFileSystemName(unsigned long magic);

// The mount-table line's fields this layer uses; false for a line it cannot read.
struct MountLine {
  int mountId = -1;
  unsigned major = 0, minor = 0;
  std::string type;
  std::string source;
};
bool ParseMountInfoLine(std::string_view line, MountLine* out);

}  // namespace Platform
