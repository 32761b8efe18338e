#include "Source/Core/Files/MountType.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
// The kernel's statx, as the C library's leaves out the mount id.
#include <linux/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "Platform/FileSystems/FileSystems.h"
#include "Source/Core/Files/PathWalk.h"

namespace Files {
namespace {

// Far above the table of a host running thousands of containers (a line is some 150 bytes).
constexpr std::size_t kMaxTableBytes = 8u << 20;
constexpr std::size_t kChunkBytes = 64u << 10;

// procfs at /proc, reached only through the kernel's caches: "/proc" is a mount point, always held, but
// the file system above it is not asked either way.
int OpenProc() {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_CACHED;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, "/proc", &how, sizeof how);
  if (fd < 0 && (errno == ENOSYS || errno == EINVAL)) fd = ::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct statfs system {};
  if (::fstatfs(static_cast<int>(fd), &system) != 0 || system.f_type != PROC_SUPER_MAGIC) {
    ::close(static_cast<int>(fd));
    errno = EAGAIN;
    return -1;
  }
  return static_cast<int>(fd);
}

// A mount id that is never given to another mount (Linux 6.8 and later); 0 when the kernel has none.
std::uint64_t UniqueMountId(int file) {
#ifndef STATX_MNT_ID_UNIQUE
  constexpr unsigned STATX_MNT_ID_UNIQUE = 0x4000;
#endif
  struct statx info {};
  if (::syscall(SYS_statx, file, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID_UNIQUE, &info) != 0 ||
      (info.stx_mask & STATX_MNT_ID_UNIQUE) == 0) {
    return 0;
  }
  return info.stx_mnt_id;
}

// The types of mounts this thread looked up last, by unique id: a mount's type never changes, and such
// an id is never reused, so an entry never goes stale. Each thread keeps its own: no lock on the bus
// threads that normalize paths, and reading the table each time costs tens of microseconds.
struct KnownType {
  std::uint64_t uniqueId = 0;
  std::string type;
};
constexpr std::size_t kKnownTypes = 16;
thread_local KnownType tKnown[kKnownTypes];
thread_local std::size_t tNextKnown = 0;

std::expected<std::string, int> TypeFromTable(int file) {
  struct statx info {};
  if (::syscall(SYS_statx, file, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &info) != 0) {
    return std::unexpected(errno);
  }
  if ((info.stx_mask & STATX_MNT_ID) == 0) return std::unexpected(EAGAIN);  // before Linux 5.8
  const PathWalk::Fd proc(OpenProc());
  if (!proc) return std::unexpected(errno);
  // The calling thread's own table: a thread may have a mount namespace of its own.
  const PathWalk::Fd table(::openat(proc.get(), "thread-self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!table) return std::unexpected(errno);
  std::string text;       // what was read and not yet looked at: the last line, cut short by a read
  std::size_t total = 0;  // bytes read
  for (;;) {
    if (total >= kMaxTableBytes) return std::unexpected(EAGAIN);
    const std::size_t had = text.size();
    text.resize(had + kChunkBytes);
    const ssize_t got = ::read(table.get(), text.data() + had, kChunkBytes);
    const int error = errno;
    text.resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got < 0 && error == EINTR) continue;
    if (got < 0) return std::unexpected(error);
    total += static_cast<std::size_t>(got);
    const std::size_t lastEnd = text.rfind('\n');
    const std::size_t complete = got == 0 ? text.size() : lastEnd == std::string::npos ? 0 : lastEnd + 1;
    std::string type;
    if (TypeOnMountLine(std::string_view(text).substr(0, complete), info.stx_mnt_id, &type)) return type;
    if (got == 0) return std::unexpected(EAGAIN);
    text.erase(0, complete);
  }
}

}  // namespace

bool TypeOnMountLine(std::string_view text, std::uint64_t id, std::string* type) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    std::uint64_t lineId = 0;
    const auto [after, error] = std::from_chars(line.data(), line.data() + line.size(), lineId);
    if (error != std::errc{} || lineId != id || after == line.data() + line.size() || *after != ' ') continue;
    Platform::MountLine parsed;
    if (!Platform::ParseMountInfoLine(line, &parsed)) return false;
    *type = std::move(parsed.type);
    return true;
  }
  return false;
}

std::expected<std::string, int> CachedMountType(int file) {
  // The descriptor holds its mount, so both ids stay that mount's while it is open.
  const std::uint64_t uniqueId = UniqueMountId(file);
  if (uniqueId != 0) {
    for (const KnownType& known : tKnown) {
      if (known.uniqueId == uniqueId) return known.type;
    }
  }
  auto type = TypeFromTable(file);
  if (type && uniqueId != 0) {
    KnownType& slot = tKnown[tNextKnown++ % kKnownTypes];
    slot.uniqueId = uniqueId;
    slot.type = *type;
  }
  return type;
}

bool NeverStalls(std::string_view type) {
  constexpr std::string_view kTypes[] = {
      "ext2",       "ext3",     "ext4",     "xfs",       "btrfs",    "f2fs",   "zfs",      "jfs",         "reiserfs",
      "vfat",       "msdos",    "exfat",    "ntfs3",     "squashfs", "erofs",  "iso9660",  "udf",         "overlay",
      "tmpfs",      "ramfs",    "devtmpfs", "sysfs",     "devpts",   "cgroup", "cgroup2",  "debugfs",     "tracefs",
      "securityfs", "configfs", "bpf",      "hugetlbfs", "mqueue",   "pstore", "efivarfs", "binfmt_misc", "nsfs"};
  for (const std::string_view known : kTypes) {
    if (type == known) return true;
  }
  return false;
}

}  // namespace Files
