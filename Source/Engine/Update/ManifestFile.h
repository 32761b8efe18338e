#pragma once
// Reading a downloaded manifest file from the daemon's base directory. The file is consumed: once it
// was opened it is deleted, whether it held a manifest or not.

#include "NtCompat/Status.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace Actors::Update {

// A manifest name is a plain file name inside the base directory: not empty, no "/", not "." or
// "..", no NUL. Anything else could read (and then delete) a file elsewhere.
bool IsPlainManifestName(std::string_view name);

// Reads `name` (a plain name, else STATUS_OBJECT_NAME_INVALID; a symbolic link is not followed) from
// the base directory as a manifest of `version`: 1 validates as version 1; 2 validates as version 2
// and else as version 1 converted to version 2; any other version: STATUS_INVALID_PARAMETER. A file
// of fewer than 102 or more than 0x40000 bytes: STATUS_QV_NOT_A_MANIFEST. Not found or not a regular
// file: STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS ReadManifestFromFile(std::string_view name, std::uint32_t version, std::vector<std::uint8_t>* image);

}  // namespace Actors::Update
