#pragma once
// Value size of a field type word: 16 for counted strings and sized buffers (their descriptors), 8 for
// object references, the scalar table for type numbers 1 to 52, else 0 (the type cannot be stored).

#include <cstdint>

namespace EventBus {

constexpr std::uint32_t FieldTypeSize(std::uint16_t type) {
  if ((type & 0x2000) != 0 || (type & 0x4000) != 0) return 16;
  if ((type & 0x0400) != 0 || (type & 0x0800) != 0) return 8;
  switch (type) {
    case 12:
    case 21:
      return 1;
    case 11:
    case 29:
    case 46:
      return 2;
    case 3:
    case 4:
    case 7:
    case 8:
    case 16:
    case 25:
    case 28:
    case 44:
    case 48:
      return 4;
    case 1:
    case 2:
    case 5:
    case 10:
    case 13:
    case 14:
    case 18:
    case 22:
    case 30:
    case 39:
    case 40:
    case 52:
      return 8;
    default:
      return 0;
  }
}

}  // namespace EventBus
