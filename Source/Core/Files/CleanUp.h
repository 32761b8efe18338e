#pragma once
// Removal of aged files from the base directory.

#include "NtCompat/ListEntry.h"
#include "NtCompat/Status.h"
#include "NtCompat/UnicodeString.h"

#include <cstdint>

namespace Utils {

// Deletes every file in the base directory whose name starts with `prefix` (when given; ASCII case
// ignored), is not in `keepList` (ASCII case ignored) and was last modified at least `ageSeconds`
// ago. A failure to build a path or read the times stops the walk and is returned; a failed delete
// does not stop it, and the last such failure is returned at the end. Names that are not valid UTF-8
// cannot be named through counted strings and are left alone.
NTSTATUS CleanUpQuorvantineFiles(const UNICODE_STRING* prefix, const LIST_ENTRY* keepList, std::uint32_t ageSeconds);

}  // namespace Utils
