#pragma once
// Reads a kernel value by MIB: a size query, then the read into a buffer of that size.

#include "Source/utils/NSError.h"

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

struct SysctlHelper {
  // The value's bytes, at the length the read reports; the POSIX error of a failing call.
  static std::expected<std::vector<std::int8_t>, NSError> query(std::span<const std::int32_t> mib);
};
