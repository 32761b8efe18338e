#pragma once
// The type of the file system that holds a file, told without asking that file system anything: a
// stalled one (a network share whose server stopped, a FUSE server that holds its requests) cannot hold
// the caller.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {
class Clock;
}

namespace Files {

// The type of the mount that holds the open file `file` ("ext4", "proc", "fuse" or "fuse.sshfs"), found
// by the mount id statx gives, never asking the file system. Where the kernel has statmount(2) (Linux 6.8
// and later) the kernel gives the type of the mount by its unique id, and the mount table is not read;
// else the process's table reader reads the kernel's mount table (/proc/thread-self/mountinfo, through
// procfs only) of the caller's namespace, never the caller, and the answer (found or not) is remembered
// until the table changes. EAGAIN when the type cannot be told so (no mount id, a mount not in this
// thread's namespace, a line not read whole, no read of the table since it changed within
// kTableWaitMilliseconds), else the errno.
std::expected<std::string, int> CachedMountType(int file);

// Where the mount table tells the type, how long a look-up waits at most, after the table changed, for
// the process's table reader to read it again.
inline constexpr unsigned kTableWaitMilliseconds = 50;
// How much of its table a look-up reads itself, after a change, before it asks the reader.
inline constexpr std::size_t kOwnTableBytes = 64u << 10;

// Reads the mount table a piece at a time looking for the line of one mount: only the head of that line
// (up to its type) is held, at most kHeadBytes of it, and every other line is passed over unheld, however
// long its user made it (mount points and sources are theirs to choose).
class MountLineScan {
 public:
  // Far above the head of a line that root wrote (its mount point and root come before the type).
  static constexpr std::size_t kHeadBytes = 8u << 10;

  explicit MountLineScan(std::uint64_t id) : id_(id) {}
  // A line of the table as MountTableScan gives it.
  struct Line {
    std::uint64_t id;
    std::string type;  // empty: the line gives no type
  };
  // Takes the next bytes of the table; true once the mount's line was seen, whether or not its type
  // could be read: nothing after it matters.
  bool Feed(std::string_view bytes);
  // The table ended: a line it ended in is taken as it stands.
  void Finish();
  bool Done() const { return state_ == State::kDone; }
  // The type on the mount's line, once Done; empty when no line is that mount's (the table ended first)
  // or its line is not one of the table's (its head longer than kHeadBytes included).
  const std::string& Type() const { return type_; }

 private:
  friend class MountTableScan;
  enum class State { kId, kSkip, kHead, kDone };
  void EndHead();

  std::uint64_t id_;
  std::vector<Line>* every_ = nullptr;  // set: the head of every line is read, each line's type kept here
  State state_ = State::kId;
  std::uint64_t number_ = 0;
  std::size_t digits_ = 0;
  std::string head_;
  std::string type_;
};

// Reads the whole mount table a piece at a time as MountLineScan does, for every line: each line's head
// is held only until its type is read (at most kHeadBytes), the rest passed over unheld, and of each line
// only its mount id and its type are kept, the type cut to its registered name (before the first '.')
// when it is longer than kTypeBytes (only a FUSE server's subtype can be).
class MountTableScan {
 public:
  static constexpr std::size_t kTypeBytes = 64;

  MountTableScan() : scan_(0) { scan_.every_ = &lines_; }
  void Feed(std::string_view bytes) { scan_.Feed(bytes); }
  // The table ended; gives its lines sorted by mount id, only the first of any id kept.
  std::vector<MountLineScan::Line> Finish();

 private:
  MountLineScan scan_;
  std::vector<MountLineScan::Line> lines_;
};

// The type on the line of mount `id` among the lines of `text` (a part of the mount table, each line
// whole): false when no line is that mount's, or its line is not one of the table's.
bool TypeOnMountLine(std::string_view text, std::uint64_t id, std::string* type);

// Whether a mount of `type` (as CachedMountType gives it) keeps its files on a local disk or in the
// kernel's memory, so that nothing it does waits on a server. An overlay counts: its layers are folders
// root chose, on a local disk in practice (container images).
bool NeverStalls(std::string_view type);

// For tests only.
namespace MountTypeForTests {
// Whether the kernel answers statmount(2) for this process.
bool KernelHasStatmount();
// With `only`, the mount table is read even where statmount(2) could answer: the way of older kernels.
void ReadTableOnly(bool only);
// Every look-up of a file on the file system of device `device` answers `answer` (a type, or the errno
// of a type that cannot be told); `device` 0 ends every such answer.
void Answer(dev_t device, std::expected<std::string, int> answer);
// How many bytes of mount tables the calling thread read.
unsigned long TableBytes();
// How many times the process's table reader began to read a mount table.
unsigned long ReaderReads();
// With `hold`, the table reader begins no read until it is called again without.
void HoldReader(bool hold);
// The table reader paces its reads on `clock` from now on (null: the real time it paces them on), as if
// it had read nothing yet. Give it the real time back before `clock` goes.
void PaceReader(Platform::Clock* clock);
// Waits until the table reader has done every read asked of it, at most `realMilliseconds` of real
// time: false when it had not.
bool ReaderDone(unsigned realMilliseconds);
}  // namespace MountTypeForTests

}  // namespace Files
