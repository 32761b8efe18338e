#pragma once
// Checks of a correlator configuration blob before the engine uses it. The engine reads counts and
// indexes straight from the blob, so every one of them is checked here: each array lies inside the
// blob, each index is below the count it indexes, the lookup chains end, and every state that a cell
// or an action can reach has a whole row in the transition matrix (so the 16-bit cell index never
// wraps). A blob that passes is used unchanged.

#include "NtCompat/Status.h"
#include "Source/Core/EventBus/IEventBus.h"
#include "Source/Engine/Correlators/ConfigImage.h"

#include <cstdint>

namespace Correlators {

// The checks made before anything else: 0xE0000002 when the blob cannot hold the header, 0xE0000003
// when its version is not 7.
NTSTATUS CheckConfigHeader(const void* blob, std::uint64_t length);

// The header checks, then every count and index; 0xE0000004 names the first inconsistency found. With
// a bus, also every field a rollup writes: its type must take what the rollup writes there (a 64-bit
// number for accumulators and the state, the source field's kind for copied fields, raw bytes for
// dimensions and parameters, a tag collection for tag parameters).
NTSTATUS ValidateCorrelatorConfig(const ConfigImage& image, IEventBus* bus = nullptr);

}  // namespace Correlators
