#pragma once
// What a command checked at a path before it asked by name for that file's upload: the upload opens
// the name without following a link and sends it only when it opened that same regular file, so a link
// or a swapped folder put at the name meanwhile is not followed off the host. Process-wide, shared by
// the command that checks and the upload that opens; bounded, the oldest entry going first.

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

// Keeps what was checked at `path` for the upload that the request `cloudRequestID` asks for.
void RememberCheckedFile(const std::optional<UuidBytes>& cloudRequestID, const std::string& path, CheckedFile file);
// What was kept for this request and path, taken out; none when nothing was.
std::optional<CheckedFile> TakeCheckedFile(const std::optional<UuidBytes>& cloudRequestID, const std::string& path);

}  // namespace LFO
