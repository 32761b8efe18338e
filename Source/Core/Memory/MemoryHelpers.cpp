#include "Source/Core/Memory/MemoryHelpers.h"

#include <cstring>

RTL_GENERIC_COMPARE_RESULTS QvMemoryCompare(const void* a, const void* b, std::size_t length) {
  if (length == 0) return GenericEqual;
  const int result = std::memcmp(a, b, length);
  if (result < 0) return GenericLessThan;
  return result > 0 ? GenericGreaterThan : GenericEqual;
}

bool DoesItFit(std::uint64_t start, std::uint64_t size, std::uint64_t reserve, std::uint64_t end, std::uint64_t minimum,
               std::uint64_t alignment) {
  std::uint64_t last = 0;
  std::uint64_t reserved = 0;
  if (__builtin_add_overflow(start, size, &last) || last > end) return false;
  if (__builtin_add_overflow(start, reserve, &reserved) || reserved < minimum) return false;
  return alignment != 0 && (end & (alignment - 1)) == 0;
}
