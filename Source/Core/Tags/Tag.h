#pragma once
// Tags: 64-bit labels read as a u32 number (bits 0-31), a u16 class (bits 32-47) and 16 further bits
// (48-63). Tags order by class, then number; the further bits take no part in ordering.

#include <cstdint>

struct _QV_TAG {
  std::uint64_t Value;

  constexpr std::uint32_t Number() const { return static_cast<std::uint32_t>(Value); }
  constexpr std::uint16_t Class() const { return static_cast<std::uint16_t>(Value >> 32); }
  constexpr std::uint16_t Further() const { return static_cast<std::uint16_t>(Value >> 48); }
};
using QV_TAG = _QV_TAG;
using PQV_TAG = _QV_TAG*;
static_assert(sizeof(_QV_TAG) == 8);

namespace Tags {

// The part of a tag that ordering and equality look at: class above number.
constexpr std::uint64_t TagOrderKey(std::uint64_t tag) { return tag & 0x0000FFFFFFFFFFFFull; }

// Small tags (upper 32 bits 0, number at most 511) live in the 512-bit bitmap, all others in the array.
inline constexpr std::uint32_t kBitmapTagCount = 512;
constexpr bool IsBitmapTag(std::uint64_t tag) { return tag < kBitmapTagCount; }

// A tag whose ordering key is that of a bitmap tag. A tag with further bits over such a key (for
// example (1 << 48) | 5) is stored in the array, since the bitmap cannot hold those bits, yet it is
// equal to the bitmap tag of its key: look-ups, counts and ordering go by the key, in both parts.
constexpr bool HasSmallKey(std::uint64_t tag) { return TagOrderKey(tag) < kBitmapTagCount; }

}  // namespace Tags

// Enumeration context of a tag collection: 8 bytes that the caller keeps between GetFirstTag and
// GetNextTag. Callers treat it as opaque bytes of GetEnumContextLength() size.
struct _QV_TAG_ENUMERATION {
  std::uint8_t Phase;  // 0 bitmap, 1 array
  std::uint8_t Done;
  std::uint16_t Reserved;
  std::uint32_t Position;  // last bit or element handed out
};
using QV_TAG_ENUMERATION = _QV_TAG_ENUMERATION;
static_assert(sizeof(_QV_TAG_ENUMERATION) == 8);

// Tag values of a configuration or channel entry, as laid out in a relocated blob: a u16 count and a
// pointer slot to 12-byte items (u16 value type, u16 length, pointer slot to the value). Packed, as the
// blob has them.
#pragma pack(push, 1)
struct _TAG_VALUE {
  std::uint16_t Type;
  std::uint16_t Length;
  const void* Value;
};
struct _TAG_VALUES {
  std::uint16_t Count;
  const _TAG_VALUE* Values;
};
#pragma pack(pop)
using TAG_VALUE = _TAG_VALUE;
using TAG_VALUES = _TAG_VALUES;
static_assert(sizeof(_TAG_VALUE) == 12);
static_assert(sizeof(_TAG_VALUES) == 10);

namespace Tags {
// The one value type a configured tag may have: a u64 of length 8.
inline constexpr std::uint16_t kTagValueTypeU64 = 3;
}  // namespace Tags
