#pragma once
// The time stamp of core events.

#include <cstdint>

namespace Events {

// Now as FILETIME at microsecond resolution, from the process's current clock; 0 when the clock cannot
// be read.
std::uint64_t CurrentFileTime();

}  // namespace Events
