#pragma once
// Equality of two 16-element tuples (the kernel records' fixed runs of 32-bit words).

#include <algorithm>
#include <array>

template <class T>
bool Tuple16Equal(const T (&a)[16], const T (&b)[16]) {
  return std::equal(a, a + 16, b);
}

template <class T>
bool Tuple16Equal(const std::array<T, 16>& a, const std::array<T, 16>& b) {
  return std::equal(a.begin(), a.end(), b.begin());
}
