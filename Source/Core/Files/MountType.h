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

namespace Files {

// The type of the mount that holds the open file `file` ("ext4", "proc", "fuse" or "fuse.sshfs"), found
// by the mount id statx gives, never asking the file system. Where the kernel has statmount(2) (Linux 6.8
// and later) the kernel gives the type of the mount by its unique id, and the mount table is not read;
// else the kernel's mount table (/proc/thread-self/mountinfo, through procfs only) is read up to that
// mount's line, and the answer (found or not) is remembered until the table changes. EAGAIN when the
// type cannot be told so (no mount id, a mount not in this thread's namespace, a line not read whole),
// else the errno.
std::expected<std::string, int> CachedMountType(int file);

// Reads the mount table a piece at a time looking for the line of one mount: only the head of that line
// (up to its type) is held, at most kHeadBytes of it, and every other line is passed over unheld, however
// long its user made it (mount points and sources are theirs to choose).
class MountLineScan {
 public:
  // Far above the head of a line that root wrote (its mount point and root come before the type).
  static constexpr std::size_t kHeadBytes = 8u << 10;

  explicit MountLineScan(std::uint64_t id) : id_(id) {}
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
  enum class State { kId, kSkip, kHead, kDone };
  void EndHead();

  std::uint64_t id_;
  State state_ = State::kId;
  std::uint64_t number_ = 0;
  std::size_t digits_ = 0;
  std::string head_;
  std::string type_;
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
// How many times the calling thread began to read the mount table.
unsigned long TableReads();
}  // namespace MountTypeForTests

}  // namespace Files
