#pragma once
// Byte comparison in generic-table terms and the bounds check used before placing data in a buffer.

#include "Source/Core/Containers/GenericCompare.h"

#include <cstddef>
#include <cstdint>

// Compares `length` bytes: GenericLessThan, GenericGreaterThan or GenericEqual.
RTL_GENERIC_COMPARE_RESULTS QvMemoryCompare(const void* a, const void* b, std::size_t length);

// TRUE when start + size does not pass end, start + reserve reaches at least `minimum`, and end is a
// multiple of `alignment` (a power of two). A sum that wraps around never fits.
bool DoesItFit(std::uint64_t start, std::uint64_t size, std::uint64_t reserve, std::uint64_t end, std::uint64_t minimum,
               std::uint64_t alignment);
