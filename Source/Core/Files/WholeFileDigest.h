#pragma once
// The SHA-256 of a whole file read through its descriptor, for a file that somebody else may change
// while it is read (a local user's file read by root). The file is read in 64 KiB blocks from offset 0
// to its end, but not on past the size it had when the reading began (a file that keeps growing is not
// read without end), and a digest is given only for bytes that were the whole file from start to end:
// the same size, modification and change times before and after, as many bytes as that size, and none
// after them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "NtCompat/Status.h"

namespace Files {

inline constexpr std::size_t kDigestBlockSize = 0x10000;

// What tells one state of a file from the next: its size and the times of its last modification and
// last change, in nanoseconds since 1970.
struct FileState {
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;
  bool operator==(const FileState&) const = default;
};

struct WholeFileDigest {
  FileState state;  // the state whose bytes were digested
  std::array<std::uint8_t, 32> sha256{};
};

// Asked before each block; true ends the reading there (its caller is stopping). An empty one never
// ends it. This is where a bound of time on one file's reading goes.
using GiveUp = std::function<bool()>;

// STATUS_SUCCESS with `digest` set. Otherwise no digest:
//   STATUS_FILE_TOO_LARGE  the file holds, or by the end held, more than `limit` bytes (one that is
//                          too large from the start is not read at all);
//   STATUS_FILE_INVALID    it changed while it was read (shortened, grown, rewritten, touched);
//   STATUS_CANCELLED       `giveUp` answered true;
//   STATUS_UNSUCCESSFUL    a read or an fstat failed; STATUS_INSUFFICIENT_RESOURCES without memory.
// Reads interrupted by a signal are made again.
NTSTATUS DigestWholeFile(int descriptor, std::uint64_t limit, const GiveUp& giveUp, WholeFileDigest* digest);

}  // namespace Files
