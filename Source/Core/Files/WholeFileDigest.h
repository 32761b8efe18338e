#pragma once
// The SHA-256 of a whole file read through its descriptor, for a file that somebody else may change
// while it is read (a local user's file read by root). The file is read in 64 KiB blocks from offset 0
// to its end, but not on past the size it had when the reading began (a file that keeps growing is not
// read without end), and a digest is given only when the size, modification and change times are the
// same before and after and exactly that many bytes were read.
//
// The times do not show every change: stores through a shared mapping move none until the page is
// written back, and before Linux 6.13 (later too, on file systems without fine-grained change times)
// a write of the same size within one tick of the coarse clock moves none either. Such a change during the reading
// leaves a digest of blocks of two contents that nothing here can tell. What it can give is the first bytes it hashed
// (the head), so that a caller describing the file by its head describes the bytes of the digest: it takes the head
// from here, or compares one it read before with this one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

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
  // The first bytes hashed: as many as were asked for, fewer only for a shorter file.
  std::vector<std::uint8_t> head;
};

// Asked before each block; true ends the reading there (its caller is stopping). An empty one never
// ends it. This is where a bound of time on one file's reading goes.
using GiveUp = std::function<bool()>;

// STATUS_SUCCESS with `digest` set, its head the first `headBytes` bytes hashed. Otherwise no digest:
//   STATUS_FILE_TOO_LARGE  the file holds, or by the end held, more than `limit` bytes (one that is
//                          too large from the start is not read at all);
//   STATUS_FILE_INVALID    it changed while it was read (shortened, grown, or its times moved);
//   STATUS_CANCELLED       `giveUp` answered true;
//   STATUS_UNSUCCESSFUL    a read or an fstat failed; STATUS_INSUFFICIENT_RESOURCES without memory.
// Reads interrupted by a signal are made again.
NTSTATUS DigestWholeFile(int descriptor, std::uint64_t limit, const GiveUp& giveUp, WholeFileDigest* digest,
                         std::size_t headBytes = 0);

}  // namespace Files
