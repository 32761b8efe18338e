#include "Platform/FileSystems/FileSystems.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>

#include "Platform/Root/Root.h"

namespace Platform {

namespace {

std::atomic<FileSystemDescriber> gDescriber{nullptr};

// Splits off the next space-separated field of `rest`.
std::string_view NextField(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const std::size_t end = rest.find(' ');
  std::string_view field = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  return field;
}

template <typename T>
bool Number(std::string_view text, T* out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return error == std::errc{} && end == text.data() + text.size();
}

// The mount table escapes space, tab, newline and backslash as three octal digits.
std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && text.size() - i > 3) {
      const auto d = [&](std::size_t k) { return text[i + k] >= '0' && text[i + k] <= '7'; };
      if (d(1) && d(2) && d(3)) {
        out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The mount id the kernel gives for the descriptor, or -1.
int MountIdOf(int descriptor) {
  std::ifstream in(SystemPath("/proc/self/fdinfo/" + std::to_string(descriptor)));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("mnt_id:", 0) != 0) continue;
    std::string_view rest(line);
    rest.remove_prefix(7);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    int id = -1;
    return Number(rest, &id) ? id : -1;
  }
  return -1;
}

int RealDescribe(int descriptor, FileSystemDescription* description) {
  struct statfs fs {};
  if (fstatfs(descriptor, &fs) != 0) return errno;
  struct stat st {};
  if (fstat(descriptor, &st) != 0) return errno;
  const int mountId = MountIdOf(descriptor);
  std::ifstream in(SystemPath("/proc/self/mountinfo"));
  if (!in) return ENOENT;
  std::string text;
  MountLine found;
  bool have = false;
  while (std::getline(in, text)) {
    MountLine line;
    if (!ParseMountInfoLine(text, &line)) continue;
    const bool same = mountId >= 0 ? line.mountId == mountId
                                   : line.major == major(st.st_dev) && line.minor == minor(st.st_dev);
    // Later lines mount over earlier ones: the last match is the mount that holds the file.
    if (same) {
      found = std::move(line);
      have = true;
    }
  }
  if (!have) return ENOENT;
  const std::string_view local = LocalFileSystemName(static_cast<unsigned long>(fs.f_type));
  description->typeName = local.empty() ? found.type : std::string(local);
  description->mountedFrom = std::move(found.source);
  return 0;
}

}  // namespace

std::string_view LocalFileSystemName(unsigned long magic) {
  switch (magic) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0xF2F52010:  // f2fs
    case 0x794C7630:  // overlayfs
      return "apfs";
    default:
      return {};
  }
}

bool ParseMountInfoLine(std::string_view line, MountLine* out) {
  // "36 35 98:0 /root /mnt rw,noatime master:1 - ext3 /dev/root rw,errors=continue"
  std::string_view rest = line;
  if (!Number(NextField(rest), &out->mountId)) return false;
  NextField(rest);  // parent id
  const std::string_view device = NextField(rest);
  const std::size_t colon = device.find(':');
  if (colon == std::string_view::npos || !Number(device.substr(0, colon), &out->major) ||
      !Number(device.substr(colon + 1), &out->minor)) {
    return false;
  }
  const std::size_t separator = rest.find(" - ");
  if (separator == std::string_view::npos) return false;
  rest = rest.substr(separator + 3);
  const std::string_view type = NextField(rest);
  const std::string_view source = NextField(rest);
  if (type.empty() || source.empty()) return false;
  out->type = Unescape(type);
  out->source = Unescape(source);
  return true;
}

int DescribeFileSystem(int descriptor, FileSystemDescription* description) {
  if (description == nullptr) return EINVAL;
  const FileSystemDescriber describer = gDescriber.load(std::memory_order_acquire);
  return describer != nullptr ? describer(descriptor, description) : RealDescribe(descriptor, description);
}

void SetFileSystemDescriber(FileSystemDescriber describer) { gDescriber.store(describer, std::memory_order_release); }

}  // namespace Platform
