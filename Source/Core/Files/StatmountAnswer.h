#pragma once
// What statmount(2) (Linux 6.8) wrote for one mount, read for the mount's type. The answer is the
// kernel's, but every length and offset in it is checked against the buffer it was written into before
// anything is read through it: an answer naming another mount, or a string beyond what was written, gives
// no type.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace Files {

// The answer's fixed part: 512 bytes in every version of the call, its strings after it, each named by
// its offset from there.
inline constexpr std::size_t kStatmountFixedBytes = 512;
// Room for the strings asked for: a type is a file system's registered name ("ext4", "fuseblk").
inline constexpr std::size_t kStatmountStringBytes = 256;
// What is asked (STATMOUNT_MNT_BASIC, STATMOUNT_FS_TYPE), and must be said to be written.
inline constexpr std::uint64_t kStatmountMountBasic = 0x2;
inline constexpr std::uint64_t kStatmountType = 0x20;

// The type of the mount of unique id `uniqueId` in `answer`, the whole buffer handed to the call:
// EAGAIN when the answer is not one for that mount with both parts written, a size below its fixed part
// or beyond the buffer, or a type that is empty or does not end within what was written.
std::expected<std::string, int> TypeInStatmountAnswer(std::span<const unsigned char> answer, std::uint64_t uniqueId);

}  // namespace Files
