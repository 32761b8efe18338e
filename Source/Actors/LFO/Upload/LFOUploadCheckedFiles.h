#pragma once
// What a command checked at a path before it asked by name for that file's upload: the upload opens
// the name without following a link and sends it only when it opened that same regular file, so a link
// or a swapped folder put at the name meanwhile is not followed off the host. Process-wide, shared by
// the command that checks and the upload that opens; bounded, the oldest entry going first. An upload
// asked for by get whose check is not known (pushed out, or taken already by an earlier request) is
// not sent at all: what it would open could not be shown to be what get checked.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "NtCompat/Guid.h"

namespace LFO {

struct CheckedFile {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

inline constexpr std::size_t kMaxCheckedFiles = 256;

// The upload flag of get's requests: the file was checked, and is sent only as the file checked.
inline constexpr std::uint32_t kCheckedByGet = 0x8;

// Keeps what was checked at `path` for the upload that the request `cloudRequestID` asks for.
void RememberCheckedFile(const std::optional<UuidBytes>& cloudRequestID, const std::string& path, CheckedFile file);
// What was kept for this request and path, taken out; none when nothing was.
std::optional<CheckedFile> TakeCheckedFile(const std::optional<UuidBytes>& cloudRequestID, const std::string& path);

}  // namespace LFO
