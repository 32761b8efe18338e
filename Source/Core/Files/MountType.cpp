#include "Source/Core/Files/MountType.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
// The kernel's statx, as the C library's leaves out the mount id.
#include <linux/stat.h>
#include <poll.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "Platform/FileSystems/FileSystems.h"
#include "Source/Core/Files/PathWalk.h"

namespace Files {
namespace {

#ifndef STATX_MNT_ID_UNIQUE
constexpr unsigned STATX_MNT_ID_UNIQUE = 0x4000;
#endif

// statmount(2) (Linux 6.8), which the C library's headers may not know: one number on every
// architecture whose system calls share the common table.
#if defined(SYS_statmount)
constexpr long kStatmountCall = SYS_statmount;
#elif defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) || defined(__riscv)
constexpr long kStatmountCall = 457;
#else
constexpr long kStatmountCall = -1;
#endif

// struct mnt_id_req as first published (MNT_ID_REQ_SIZE_VER0).
struct MountIdRequest {
  std::uint32_t size;
  std::uint32_t spare;
  std::uint64_t mountId;  // the mount's unique id
  std::uint64_t param;    // what is asked (STATMOUNT_*)
};
static_assert(sizeof(MountIdRequest) == 24);

// The fixed part of struct statmount, as far as it is read here: 512 bytes in every version, its
// strings after it, each named by its offset from there.
constexpr std::size_t kStatmountFixedBytes = 512;
struct MountStatus {
  std::uint32_t size;  // of what the kernel wrote, strings included
  std::uint32_t options;
  std::uint64_t mask;  // what it wrote
  std::uint32_t deviceMajor;
  std::uint32_t deviceMinor;
  std::uint64_t magic;
  std::uint32_t flags;
  std::uint32_t type;  // offset of the type's string
  std::uint64_t mountId;
};
static_assert(offsetof(MountStatus, type) == 36 && offsetof(MountStatus, mountId) == 40);
constexpr std::uint64_t kStatmountMountBasic = 0x2;  // STATMOUNT_MNT_BASIC
constexpr std::uint64_t kStatmountType = 0x20;       // STATMOUNT_FS_TYPE
// A type is a file system's registered name ("ext4", "fuseblk"): a few bytes.
constexpr std::size_t kStatmountStringBytes = 256;

std::atomic<bool> gNoStatmount{kStatmountCall < 0};  // the kernel has none (before 6.8), or refuses it
std::atomic<bool> gTableOnly{false};                 // tests: read the table even where statmount answers

// The type of the mount of unique id `uniqueId`, from the kernel's own record of it; ENOSYS when the
// kernel has no statmount(2).
std::expected<std::string, int> TypeFromStatmount(std::uint64_t uniqueId) {
  const MountIdRequest request{sizeof(MountIdRequest), 0, uniqueId, kStatmountMountBasic | kStatmountType};
  alignas(8) unsigned char buffer[kStatmountFixedBytes + kStatmountStringBytes] = {};
  if (::syscall(kStatmountCall, &request, buffer, sizeof buffer, 0) != 0) {
    const int error = errno;
    // No such call, or a filter that refuses it: the table is read from now on.
    if (error == ENOSYS || error == EPERM) return std::unexpected(ENOSYS);
    return std::unexpected(EAGAIN);  // a mount not in this thread's namespace, or gone
  }
  MountStatus status;
  std::memcpy(&status, buffer, sizeof status);
  // Every length and offset the kernel gave is checked against what was handed to it.
  if (status.size < kStatmountFixedBytes || status.size > sizeof buffer ||
      (status.mask & (kStatmountMountBasic | kStatmountType)) != (kStatmountMountBasic | kStatmountType) ||
      status.mountId != uniqueId || status.type >= status.size - kStatmountFixedBytes) {
    return std::unexpected(EAGAIN);
  }
  const char* strings = reinterpret_cast<const char*>(buffer) + kStatmountFixedBytes;
  const std::size_t room = status.size - kStatmountFixedBytes - status.type;
  const std::size_t length = ::strnlen(strings + status.type, room);
  if (length == 0 || length == room) return std::unexpected(EAGAIN);  // empty, or no end within what was written
  return std::string(strings + status.type, length);
}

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

// The types of mounts this thread looked up last by unique id: a mount's type never changes, and such
// an id is never reused, so an entry never goes stale. Each thread keeps its own: no lock on the bus
// threads that normalize paths.
struct KnownType {
  std::uint64_t uniqueId = 0;
  std::string type;
};
constexpr std::size_t kKnownTypes = 16;
thread_local KnownType tKnown[kKnownTypes];
thread_local std::size_t tNextKnown = 0;

// The mount table as this thread reads it where statmount(2) cannot answer. An id in the table may be
// given to a later mount once the earlier is gone, so what was read counts only while the table has not
// changed since: the table's descriptor stays open, and the kernel marks it (POLLPRI) at every mount and
// unmount in its namespace. Answers that no line gave are remembered as well: a mount beyond what the
// table shows is not looked for again, reading the whole table, until the table changes.
struct TableAnswer {
  std::uint64_t id = 0;
  dev_t device = 0;
  std::string type;  // empty: no type could be read for the mount
};
constexpr std::size_t kTableAnswers = 16;
struct ThreadTable {
  PathWalk::Fd table;  // this thread's /proc/thread-self/mountinfo
  ino_t space = 0;     // the mount namespace it shows
  TableAnswer answers[kTableAnswers];
  std::size_t count = 0;
  std::size_t next = 0;
  unsigned long reads = 0;
};
thread_local ThreadTable tTable;

constexpr std::size_t kChunkBytes = 64u << 10;

void Forget(ThreadTable& state) {
  state.count = 0;
  state.next = 0;
}

// The mount namespace of the calling thread (its nsfs inode), 0 when it cannot be told.
ino_t ThreadSpace(int proc) {
  struct stat space {};
  return ::fstatat(proc, "thread-self/ns/mnt", &space, 0) == 0 ? space.st_ino : 0;
}

// Opens the calling thread's table, the one its mounts are in.
int OpenTable(ThreadTable& state) {
  const PathWalk::Fd proc(OpenProc());
  if (!proc) return errno;
  state.space = ThreadSpace(proc.get());
  state.table = PathWalk::Fd(::openat(proc.get(), "thread-self/mountinfo", O_RDONLY | O_CLOEXEC));
  Forget(state);
  return state.table ? 0 : errno;
}

// Whether the thread's table was opened in another mount namespace than the thread is in now.
bool SpaceMoved(const ThreadTable& state) {
  const PathWalk::Fd proc(OpenProc());
  return proc && ThreadSpace(proc.get()) != state.space;
}

// The type on the line of mount `id`, reading the held table from its start up to that line: empty when
// no type could be read for it.
std::expected<std::string, int> ScanTable(ThreadTable& state, std::uint64_t id) {
  if (::lseek(state.table.get(), 0, SEEK_SET) != 0) return std::unexpected(errno);
  ++state.reads;
  MountLineScan scan(id);
  std::vector<char> chunk(kChunkBytes);
  for (;;) {
    const ssize_t got = ::read(state.table.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno);
    if (got == 0) {
      scan.Finish();
      break;
    }
    if (scan.Feed(std::string_view(chunk.data(), static_cast<std::size_t>(got)))) break;
  }
  return scan.Type();
}

std::expected<std::string, int> TypeFromTable(int file) {
  struct statx info {};
  if (::syscall(SYS_statx, file, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &info) != 0) {
    return std::unexpected(errno);
  }
  if ((info.stx_mask & STATX_MNT_ID) == 0) return std::unexpected(EAGAIN);  // before Linux 5.8
  const dev_t device = makedev(info.stx_dev_major, info.stx_dev_minor);
  ThreadTable& state = tTable;
  if (state.table) {
    pollfd changed{state.table.get(), POLLPRI, 0};
    if (::poll(&changed, 1, 0) < 0 || (changed.revents & (POLLPRI | POLLERR | POLLNVAL)) != 0) Forget(state);
  }
  // The descriptor `file` holds its mount, so its id is that mount's while it is open: a remembered
  // answer for it is that mount's as long as the table has not changed since it was read.
  for (std::size_t i = 0; i < state.count; ++i) {
    const TableAnswer& known = state.answers[i];
    if (known.id != info.stx_mnt_id || known.device != device) continue;
    if (known.type.empty()) return std::unexpected(EAGAIN);
    return known.type;
  }
  if (!state.table) {
    if (const int error = OpenTable(state); error != 0) return std::unexpected(error);
  }
  auto type = ScanTable(state, info.stx_mnt_id);
  if (type && type->empty() && SpaceMoved(state)) {
    // The thread entered another mount namespace since it opened its table: its mounts are in another.
    if (const int error = OpenTable(state); error != 0) return std::unexpected(error);
    type = ScanTable(state, info.stx_mnt_id);
  }
  if (!type) return type;
  TableAnswer& slot = state.answers[state.next];
  state.next = (state.next + 1) % kTableAnswers;
  state.count = std::max(state.count, state.next == 0 ? kTableAnswers : state.next);
  slot = TableAnswer{info.stx_mnt_id, device, *type};
  if (type->empty()) return std::unexpected(EAGAIN);
  return type;
}

// Tests' answers by device, looked at only while there are any.
std::atomic<bool> gAnswering{false};
std::mutex gAnswersLock;
std::map<dev_t, std::expected<std::string, int>> gAnswers;

bool AnsweredForTests(int file, std::expected<std::string, int>* answer) {
  if (!gAnswering.load(std::memory_order_acquire)) return false;
  struct statx info {};
  if (::syscall(SYS_statx, file, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &info) != 0) return false;
  const std::lock_guard lock(gAnswersLock);
  const auto found = gAnswers.find(makedev(info.stx_dev_major, info.stx_dev_minor));
  if (found == gAnswers.end()) return false;
  *answer = found->second;
  return true;
}

}  // namespace

bool MountLineScan::Feed(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size() && state_ != State::kDone;) {
    switch (state_) {
      case State::kId: {
        const char c = bytes[at++];
        if (c >= '0' && c <= '9' && digits_ < 20) {
          const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
          if (number_ > (UINT64_MAX - digit) / 10) {
            state_ = State::kSkip;  // no mount's id
            break;
          }
          number_ = number_ * 10 + digit;
          head_.push_back(c);
          ++digits_;
        } else if (c == ' ' && digits_ > 0 && number_ == id_) {
          head_.push_back(c);
          state_ = State::kHead;
        } else if (c == '\n') {
          number_ = 0;
          digits_ = 0;
          head_.clear();
        } else {
          state_ = State::kSkip;
        }
        break;
      }
      case State::kSkip: {
        const std::size_t end = bytes.find('\n', at);
        if (end == std::string_view::npos) return false;
        at = end + 1;
        state_ = State::kId;
        number_ = 0;
        digits_ = 0;
        head_.clear();
        break;
      }
      case State::kHead: {
        const std::size_t end = bytes.find('\n', at);
        const std::size_t room = kHeadBytes - head_.size();
        const std::size_t take = std::min(room, (end == std::string_view::npos ? bytes.size() : end) - at);
        head_.append(bytes.substr(at, take));
        at += take;
        if ((end != std::string_view::npos && at == end) || head_.size() == kHeadBytes) EndHead();
        break;
      }
      case State::kDone:
        break;
    }
  }
  return state_ == State::kDone;
}

void MountLineScan::Finish() {
  if (state_ == State::kHead) EndHead();
  state_ = State::kDone;
}

void MountLineScan::EndHead() {
  // The head holds the type whole when a space follows it, the first of the fields after it.
  Platform::MountLine parsed;
  if (Platform::ParseMountInfoLine(head_, &parsed)) type_ = std::move(parsed.type);
  head_.clear();
  head_.shrink_to_fit();
  state_ = State::kDone;
}

bool TypeOnMountLine(std::string_view text, std::uint64_t id, std::string* type) {
  MountLineScan scan(id);
  scan.Feed(text);
  scan.Finish();
  if (scan.Type().empty()) return false;
  *type = scan.Type();
  return true;
}

std::expected<std::string, int> CachedMountType(int file) {
  if (std::expected<std::string, int> answer; AnsweredForTests(file, &answer)) return answer;
  if (gTableOnly.load(std::memory_order_relaxed) || gNoStatmount.load(std::memory_order_relaxed)) {
    return TypeFromTable(file);
  }
  // The descriptor holds its mount, so its unique id stays that mount's while it is open.
  struct statx info {};
  if (::syscall(SYS_statx, file, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID_UNIQUE, &info) != 0) {
    return std::unexpected(errno);
  }
  if ((info.stx_mask & STATX_MNT_ID_UNIQUE) == 0) {  // before Linux 6.8: no statmount(2) either
    gNoStatmount.store(true, std::memory_order_relaxed);
    return TypeFromTable(file);
  }
  const std::uint64_t uniqueId = info.stx_mnt_id;
  for (const KnownType& known : tKnown) {
    if (known.uniqueId == uniqueId) return known.type;
  }
  auto type = TypeFromStatmount(uniqueId);
  if (!type && type.error() == ENOSYS) {
    gNoStatmount.store(true, std::memory_order_relaxed);
    return TypeFromTable(file);
  }
  if (type) {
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

namespace MountTypeForTests {

bool KernelHasStatmount() {
  if (gNoStatmount.load(std::memory_order_relaxed)) return false;
  const MountIdRequest request{sizeof(MountIdRequest), 0, 0, kStatmountType};
  alignas(8) unsigned char buffer[kStatmountFixedBytes + kStatmountStringBytes];
  return ::syscall(kStatmountCall, &request, buffer, sizeof buffer, 0) == 0 || (errno != ENOSYS && errno != EPERM);
}

void ReadTableOnly(bool only) { gTableOnly.store(only, std::memory_order_relaxed); }

void Answer(dev_t device, std::expected<std::string, int> answer) {
  const std::lock_guard lock(gAnswersLock);
  if (device == 0) {
    gAnswers.clear();
  } else {
    gAnswers.insert_or_assign(device, std::move(answer));
  }
  gAnswering.store(!gAnswers.empty(), std::memory_order_release);
}

unsigned long TableReads() { return tTable.reads; }

}  // namespace MountTypeForTests

}  // namespace Files
