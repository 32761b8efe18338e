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
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "Platform/Clock/Clock.h"
#include "Platform/FileSystems/FileSystems.h"
#include "Source/Core/Files/PathWalk.h"
#include "Source/Core/Files/StatmountAnswer.h"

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
  return TypeInStatmountAnswer(buffer, uniqueId);
}

// procfs at /proc, reached only through the kernel's caches: "/proc" is a mount point, always held, but
// the file system above it is not asked either way.
int OpenProc() {
  auto cached = PathWalk::OpenCachedOnly(AT_FDCWD, "/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (!cached && cached.error() != ENOSYS && cached.error() != EINVAL) {
    errno = cached.error();
    return -1;
  }
  // A kernel without cached lookups (before 5.12) looks up as it always does.
  PathWalk::Fd proc = cached ? std::move(*cached) : PathWalk::Fd(::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return -1;
  struct statfs system {};
  if (::fstatfs(proc.get(), &system) != 0 || system.f_type != PROC_SUPER_MAGIC) {
    proc.reset();
    errno = EAGAIN;
    return -1;
  }
  return proc.release();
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

// Where statmount(2) cannot answer, the mount table tells the type, but no caller reads it: it may be tens
// of MiB long (users choose their mount points and sources, and make up to 1000 FUSE mounts through the
// set-uid helper), and a user who keeps mounting and unmounting would have every bus thread read it
// whole after each change. One reader thread of the process reads the table of each namespace callers
// are in, whole, at most once per pause however many callers ask, and keeps every mount's id and type;
// a caller looks its mount up in what the reader read last.
//
// An id in the table may be given to a later mount once the earlier is gone. The caller's descriptor
// holds its mount, so no other mount has that id while it is open: a line of that id read meanwhile is
// its mount's. A read counts for a caller only when it began after the last change of the table the
// caller saw, and so after its mount was made: each caller thread keeps a descriptor of its own table to
// be told of changes (the kernel marks it, POLLPRI, at every mount and unmount in its namespace), and
// after one asks for a read that begins later, waiting for it at most kWaitTicks, else EAGAIN. What a
// read gave, found or not, is remembered per thread by the mount's id and device until the next change.
constexpr std::size_t kChunkBytes = kOwnTableBytes;
// How long a caller waits for the reader after a change of its table, before it answers EAGAIN.
constexpr std::uint64_t kWaitTicks = Platform::TicksFromMilliseconds(kTableWaitMilliseconds);
// The least pause between the end of one read and the start of the next; twice the last read's length
// when that is longer, so the reader reads a third of the time at most however often users change the
// table.
constexpr std::uint64_t kPauseTicks = Platform::TicksFromMilliseconds(10);
// The reader thread ends after this long with nothing asked of it, and starts again when asked.
constexpr std::uint64_t kIdleTicks = Platform::TicksFromSeconds(10);
// The namespaces whose tables are kept; a caller in one more takes the place of the one looked in least
// lately.
constexpr std::size_t kSpaces = 4;

std::atomic<unsigned long> gReaderReads{0};
thread_local unsigned long tBytes = 0;  // of tables read by this thread

// The table of one mount namespace as the reader read it last.
struct SharedTable {
  SharedTable(ino_t s, PathWalk::Fd t) : space(s), table(std::move(t)) {}
  const ino_t space;
  const PathWalk::Fd table;                // the reader's own descriptor of it, opened by a caller there
  std::vector<MountLineScan::Line> lines;  // by mount id, from read `made`
  std::uint64_t made = 0;                  // the number of the read that gave `lines`, 0 before the first
  std::uint64_t begun = 0;                 // reads begun
  std::uint64_t wanted = 0;                // the latest read a caller asked for
  std::uint64_t looked = 0;                // when it was last looked in, in the order of look-ups
  std::atomic<bool> dropped{false};        // its place was given to another namespace's table
};

struct TableAnswer {
  std::uint64_t id = 0;
  dev_t device = 0;
  std::string type;  // empty: no type could be read for the mount
};
constexpr std::size_t kTableAnswers = 16;
// What a caller thread keeps: its own table's descriptor, polled for changes, and answers since the last.
struct ThreadTable {
  PathWalk::Fd table;  // this thread's /proc/thread-self/mountinfo
  ino_t space = 0;     // the mount namespace it shows
  TableAnswer answers[kTableAnswers];
  std::size_t count = 0;
  std::size_t next = 0;
  std::shared_ptr<SharedTable> shared;  // the reader's table of that namespace
  std::uint64_t need = 0;               // the read that counts for this thread; 0: none asked for yet
};
thread_local ThreadTable tTable;

// Every line of the table behind `table`, read from its start: none when it cannot be read.
std::vector<MountLineScan::Line> ReadWhole(int table) {
  gReaderReads.fetch_add(1, std::memory_order_relaxed);
  if (::lseek(table, 0, SEEK_SET) != 0) return {};
  MountTableScan scan;
  std::vector<char> chunk(kChunkBytes);
  for (;;) {
    const ssize_t got = ::read(table, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) return scan.Finish();
    tBytes += static_cast<std::size_t>(got);
    scan.Feed(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
  }
}

class TableReader {
 public:
  TableReader() = default;
  TableReader(const TableReader&) = delete;
  TableReader& operator=(const TableReader&) = delete;
  ~TableReader() {
    std::unique_lock lock(lock_);
    stopping_ = true;
    wake_.notify_all();
    answered_.notify_all();
    std::thread thread = std::move(thread_);
    lock.unlock();
    if (thread.joinable()) thread.join();
  }

  // The type on mount `id`'s line as read for `state`, its table's descriptor `opened` taken when the
  // reader keeps none for its namespace: empty when no line gives it; EAGAIN when no read that counts
  // ended within kWaitTicks.
  std::expected<std::string, int> Lookup(ThreadTable& state, PathWalk::Fd opened, std::uint64_t id) {
    std::unique_lock lock(lock_);
    if (!state.shared || state.shared->dropped) {
      state.shared = Keep(state.space, std::move(opened));
      state.need = 0;
    }
    SharedTable& table = *state.shared;
    table.looked = ++looks_;
    if (state.need == 0) {
      state.need = table.begun + 1;  // begins after this thread saw its table change
      if (table.wanted < state.need) {
        table.wanted = state.need;
        Start();
        wake_.notify_all();
      }
    }
    if (table.made < state.need) {
      Platform::Clock& clock = Platform::CurrentClock();
      const std::uint64_t need = state.need;
      if (!clock.WaitUntil(answered_, lock, clock.DeadlineAfter(kWaitTicks),
                           [&] { return table.made >= need || stopping_; }) ||
          table.made < need) {
        return std::unexpected(EAGAIN);
      }
    }
    const auto line = std::lower_bound(table.lines.begin(), table.lines.end(), id,
                                       [](const MountLineScan::Line& l, std::uint64_t i) { return l.id < i; });
    return line != table.lines.end() && line->id == id ? line->type : std::string();
  }

  void Hold(bool hold) {
    const std::lock_guard lock(lock_);
    held_ = hold;
    if (!hold && Pending()) Start();
    wake_.notify_all();
  }

  void Pace(Platform::Clock* clock) {
    const std::lock_guard lock(lock_);
    clock_ = clock != nullptr ? clock : &Platform::SystemClock();
    ended_ = 0;  // a time of the clock before
    pause_ = 0;
    wake_.notify_all();
  }

  bool Done(unsigned realMilliseconds) {
    std::unique_lock lock(lock_);
    Platform::Clock& clock = Platform::SystemClock();
    return clock.WaitUntil(
        answered_, lock, clock.DeadlineAfter(Platform::TicksFromMilliseconds(realMilliseconds)), [&] {
          return std::all_of(spaces_.begin(), spaces_.end(), [](const auto& t) { return t->made >= t->wanted; });
        });
  }

 private:
  std::shared_ptr<SharedTable> Keep(ino_t space, PathWalk::Fd opened) {
    for (const auto& table : spaces_) {
      if (table->space == space) return table;
    }
    if (spaces_.size() == kSpaces) {
      const auto least = std::min_element(spaces_.begin(), spaces_.end(),
                                          [](const auto& a, const auto& b) { return a->looked < b->looked; });
      (*least)->dropped = true;
      spaces_.erase(least);
    }
    return spaces_.emplace_back(std::make_shared<SharedTable>(space, std::move(opened)));
  }

  std::shared_ptr<SharedTable> Pending() const {
    for (const auto& table : spaces_) {
      if (table->wanted > table->begun) return table;
    }
    return nullptr;
  }

  // Starts the reader thread if it is not running (lock_ held).
  void Start() {
    if (running_ || stopping_) return;
    // A thread that ended has nothing left to do but return: joining it holds no one for long.
    if (thread_.joinable()) thread_.join();
    try {
      thread_ = std::thread([this] { Run(); });
      running_ = true;
    } catch (const std::system_error&) {
      // No thread now: callers answer EAGAIN, and the next change asks again.
    }
  }

  void Run() {
    std::unique_lock lock(lock_);
    for (;;) {
      Platform::Clock& clock = *clock_;
      std::shared_ptr<SharedTable> table;
      const bool asked = clock.WaitUntil(wake_, lock, clock.DeadlineAfter(kIdleTicks), [&] {
        return stopping_ || &clock != clock_ || (!held_ && (table = Pending()) != nullptr);
      });
      if (stopping_) break;
      if (&clock != clock_) continue;
      if (!asked) break;
      const std::uint64_t start = Platform::AddTicks(ended_, pause_);
      if (clock.ContinuousTicks() < start) {
        clock.WaitUntil(wake_, lock, start, [&] { return stopping_ || &clock != clock_; });
        continue;
      }
      const std::uint64_t number = ++table->begun;
      lock.unlock();
      const std::uint64_t began = clock.ContinuousTicks();
      std::vector<MountLineScan::Line> lines = ReadWhole(table->table.get());
      const std::uint64_t ended = clock.ContinuousTicks();
      lock.lock();
      if (&clock == clock_) {
        ended_ = ended;
        pause_ = std::max(kPauseTicks, 2 * (ended - began));
      }
      table->lines = std::move(lines);
      table->made = number;
      answered_.notify_all();
    }
    running_ = false;
  }

  std::mutex lock_;
  std::condition_variable wake_;      // a read was asked for, or the reader is stopped or released
  std::condition_variable answered_;  // a read ended
  std::vector<std::shared_ptr<SharedTable>> spaces_;
  std::uint64_t looks_ = 0;
  std::uint64_t ended_ = 0;  // when the last read ended
  std::uint64_t pause_ = 0;  // the pause after it
  bool running_ = false;
  bool stopping_ = false;
  bool held_ = false;  // tests
  // The reader's pace is real time, whatever clock tests give callers (tests may give it one of its own).
  Platform::Clock* clock_ = &Platform::SystemClock();
  std::thread thread_;
};

TableReader gReader;

void Forget(ThreadTable& state) {
  state.count = 0;
  state.next = 0;
  state.need = 0;
}

// The mount namespace of the calling thread (its nsfs inode), 0 when it cannot be told.
ino_t ThreadSpace(int proc) {
  struct stat space {};
  return ::fstatat(proc, "thread-self/ns/mnt", &space, 0) == 0 ? space.st_ino : 0;
}

// The calling thread's mount table, through `proc`: a thread may have a mount namespace of its own.
PathWalk::Fd OpenThreadTable(int proc) {
  return PathWalk::Fd(::openat(proc, "thread-self/mountinfo", O_RDONLY | O_CLOEXEC));
}

// Opens the calling thread's table, the one its mounts are in.
int OpenTable(ThreadTable& state) {
  const PathWalk::Fd proc(OpenProc());
  if (!proc) return errno;
  state.space = ThreadSpace(proc.get());
  state.table = OpenThreadTable(proc.get());
  state.shared.reset();
  Forget(state);
  return state.table ? 0 : errno;
}

// Whether the thread's table was opened in another mount namespace than the thread is in now.
bool SpaceMoved(const ThreadTable& state) {
  const PathWalk::Fd proc(OpenProc());
  return proc && ThreadSpace(proc.get()) != state.space;
}

// The type on the line of mount `id` in the first kChunkBytes of the calling thread's own table, read
// now: empty when no type could be read for it there, EAGAIN when its line is not among them.
std::expected<std::string, int> TypeInFirstChunk(ThreadTable& state, std::uint64_t id) {
  if (::lseek(state.table.get(), 0, SEEK_SET) != 0) return std::unexpected(errno);
  std::vector<char> chunk(kChunkBytes);
  ssize_t got;
  do {
    got = ::read(state.table.get(), chunk.data(), chunk.size());
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(errno);
  tBytes += static_cast<std::size_t>(got);
  MountLineScan scan(id);
  if (got == 0) {
    scan.Finish();
  } else if (!scan.Feed(std::string_view(chunk.data(), static_cast<std::size_t>(got)))) {
    return std::unexpected(EAGAIN);  // further on: the reader reads it
  }
  return scan.Type();
}

// The type on the line of mount `id` as the calling thread's table shows it: empty when no type could
// be read for it. Where no read counting for this thread was asked of the reader yet, the thread looks
// in the first piece of its own table first (a mount made before users' long lines, or a short table),
// a read that counts as it begins after the thread saw the last change.
std::expected<std::string, int> LookUp(ThreadTable& state, std::uint64_t id) {
  if (state.need == 0) {
    auto type = TypeInFirstChunk(state, id);
    if (type || type.error() != EAGAIN) return type;
  }
  PathWalk::Fd opened;
  if (!state.shared || state.shared->dropped) {
    // The reader's own descriptor, whose changes it is not told of: only this thread's are polled.
    const PathWalk::Fd proc(OpenProc());
    if (!proc) return std::unexpected(errno);
    opened = OpenThreadTable(proc.get());
    if (!opened) return std::unexpected(errno);
  }
  return gReader.Lookup(state, std::move(opened), id);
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
  auto type = LookUp(state, info.stx_mnt_id);
  if (type && type->empty() && SpaceMoved(state)) {
    // The thread entered another mount namespace since it opened its table: its mounts are in another.
    if (const int error = OpenTable(state); error != 0) return std::unexpected(error);
    type = LookUp(state, info.stx_mnt_id);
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
        } else if (c == ' ' && digits_ > 0 && (every_ != nullptr || number_ == id_)) {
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
  if (every_ == nullptr) {
    head_.shrink_to_fit();
    state_ = State::kDone;
    return;
  }
  if (type_.size() > MountTableScan::kTypeBytes) type_.resize(std::min(type_.find('.'), MountTableScan::kTypeBytes));
  every_->push_back(Line{number_, std::move(type_)});
  type_.clear();
  state_ = State::kSkip;  // the rest of the line, from its end of head or the newline that ended it
}

std::vector<MountLineScan::Line> MountTableScan::Finish() {
  scan_.Finish();
  // By id, and of lines of one id (none in a table the kernel wrote) the first.
  std::vector<std::size_t> order(lines_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return lines_[a].id != lines_[b].id ? lines_[a].id < lines_[b].id : a < b;
  });
  std::vector<MountLineScan::Line> lines;
  lines.reserve(order.size());
  for (const std::size_t i : order) {
    if (lines.empty() || lines.back().id != lines_[i].id) lines.push_back(std::move(lines_[i]));
  }
  lines_.clear();
  return lines;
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

unsigned long TableBytes() { return tBytes; }

unsigned long ReaderReads() { return gReaderReads.load(std::memory_order_relaxed); }

void HoldReader(bool hold) { gReader.Hold(hold); }

void PaceReader(Platform::Clock* clock) { gReader.Pace(clock); }

bool ReaderDone(unsigned realMilliseconds) { return gReader.Done(realMilliseconds); }

}  // namespace MountTypeForTests

}  // namespace Files
