#pragma once
// The two attributes of a storage record that hold a tag state: the 64-byte bitmap of tags 0-511 (bit n
// of byte n/8, least significant bit first) and the array tags, 8 bytes each in ascending order. Either
// is empty when its part holds no tag.

#include "NtCompat/Guid.h"

#include <cstdint>

namespace Tags {

inline constexpr GUID GUID_BITMAP_0 = {0xc68df783, 0xec90, 0x43ab, {0xb6, 0xb3, 0x03, 0x00, 0x17, 0x00, 0xcc, 0x2b}};
inline constexpr GUID GUID_LONG_TAGS = {0xf8e11898, 0x7dc7, 0x4025, {0xab, 0xc3, 0xb9, 0x30, 0x75, 0x3f, 0x29, 0x11}};

inline constexpr std::uint32_t kStoredBitmapLength = 64;

}  // namespace Tags
