#pragma once
// Equality of two 16-element tuples (the kernel records' fixed runs of 32-bit words).

#include <array>
#include <cstddef>

template <class T>
bool Tuple16Equal(const T (&a)[16], const T (&b)[16]) {
  for (std::size_t i = 0; i < 16; ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

template <class T>
bool Tuple16Equal(const std::array<T, 16>& a, const std::array<T, 16>& b) {
  for (std::size_t i = 0; i < 16; ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}
