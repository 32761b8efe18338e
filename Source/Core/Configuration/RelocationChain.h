#pragma once
// Self-relocating blobs (the embedded configuration and tag channel files) carry one chain of 8-byte
// links: u32 target offset from the start of the blob (0 = null), then the distance in bytes to the next
// link (0 ends the chain). Relocation rewrites each link in place into the 64-bit address of its target.

#include <cstdint>
#include <vector>

#include "NtCompat/Status.h"

namespace Relocation {

inline constexpr std::uint32_t kLinkSize = 8;

// Walks the chain that starts at `firstLink` of the `size` bytes at `blob` and rewrites every link into
// the address of its target (null for target 0). A link's target must lie below `size`; a non-zero
// distance must be at least 8 and below size - 8 (compared unsigned, so a negative distance fails) and
// the next link must lie wholly inside the blob; the walk succeeds only by reaching a link whose
// distance is 0. Every distance moves forward, so the walk always ends.
//
// When `linkOffsets` is given it receives the offset of every link of the chain, in ascending order,
// so a caller can tell a relocated link from other bytes. Failure: STATUS_UNSUCCESSFUL (the chain may
// be partly relocated: callers relocate a fresh copy), STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS RelocateChain(std::uint8_t* blob, std::uint64_t size, std::uint64_t firstLink,
                       std::vector<std::uint32_t>* linkOffsets = nullptr);

// The target offset of a relocated link read back from its address; false for a null link or an
// address outside the blob.
bool RelocatedTarget(const std::uint8_t* blob, std::uint64_t size, std::uint64_t linkOffset, std::uint64_t* target);

}  // namespace Relocation
