#pragma once
// Decoding of the outside bytes behind the agent's identifiers: the boot-session UUID text the kernel
// reports and the agent identity file.

#include <cstdint>
#include <optional>
#include <span>

#include "NtCompat/Guid.h"

namespace AgentIdentityText {

// A UUID in canonical text form ("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", hexadecimal digits of either
// case) read from `text` up to its first NUL or its end, whichever comes first; none for anything else.
std::optional<UuidBytes> UuidFromCanonicalText(std::span<const std::uint8_t> text);

// The agent id of an identity file's bytes: its first 16 bytes in canonical order; none for a file
// shorter than 16 bytes.
std::optional<UuidBytes> AgentIDFromRegistryBytes(std::span<const std::uint8_t> bytes);

}  // namespace AgentIdentityText
