#include "Platform/KernelSim/MountTable.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "Platform/Root/Root.h"

namespace Platform::KernelSim {

namespace {

// The table escapes space, tab, line feed and backslash in paths as three octal digits.
std::string Escaped(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      char octal[5];
      std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(c));
      out += octal;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

MountTable::MountTable(std::string volumeMountPoint) : volumeMountPoint_(std::move(volumeMountPoint)) {}

bool MountTable::Publish(bool volumeMounted) const {
  std::string text =
      "21 1 0:21 / /proc rw,nosuid,nodev,noexec - proc proc rw\n"
      "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n";
  if (volumeMounted) {
    text += "40 22 8:33 / " + Escaped(volumeMountPoint_) + " rw,nosuid,nodev - vfat /dev/sdc1 rw\n";
  }
  const std::filesystem::path table = SystemPath("/proc/self/mountinfo");
  const std::filesystem::path staging = table.string() + ".new";
  std::error_code error;
  std::filesystem::create_directories(table.parent_path(), error);
  {
    std::ofstream out(staging, std::ios::binary | std::ios::trunc);
    if (!(out << text) || !out.flush()) return false;
  }
  std::filesystem::rename(staging, table, error);
  return !error;
}

}  // namespace Platform::KernelSim
