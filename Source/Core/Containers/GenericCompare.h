#pragma once
// Three-way comparison result shared by the generic tables and the memory and string comparers.

#include <cstdint>

enum RTL_GENERIC_COMPARE_RESULTS : std::uint32_t {
  GenericLessThan = 0,
  GenericGreaterThan = 1,
  GenericEqual = 2,
};
