#pragma once
// Bitmaps over 32-bit words with NT names. RtlSetBits and RtlClearBits change one bit and give its
// previous value, and RtlFindSetBits serves only runs of one bit: that is what every user here needs.
// Not thread-safe.

#include <cstdint>

struct _RTL_BITMAP {
  std::uint32_t SizeOfBitMap;  // in bits
  std::uint32_t* Buffer;
};
using RTL_BITMAP = _RTL_BITMAP;
using PRTL_BITMAP = _RTL_BITMAP*;

constexpr std::uint32_t QV_BITMAP_NOT_FOUND = 0xFFFFFFFF;

void RtlInitializeBitMap(_RTL_BITMAP* bitmap, std::uint32_t* buffer, std::uint32_t sizeOfBitMap);

// Clear or set the one bit at `index` and give its previous value. An index outside the bitmap changes
// nothing and gives FALSE.
bool RtlClearBits(_RTL_BITMAP* bitmap, std::uint32_t index);
bool RtlSetBits(_RTL_BITMAP* bitmap, std::uint32_t index);

// FALSE outside the bitmap.
bool RtlTestBit(const _RTL_BITMAP* bitmap, std::uint32_t index);

// Every 32-bit word that holds a bit of the bitmap.
void RtlClearAllBits(_RTL_BITMAP* bitmap);
void RtlSetAllBits(_RTL_BITMAP* bitmap);

// Set bits within the bitmap's size (bits past it in the last word are not counted).
std::uint32_t RtlNumberOfSetBits(const _RTL_BITMAP* bitmap);
std::uint32_t RtlNumberOfSetBitsUlongPtr(std::uint64_t value);

// Only count 1 is served: the first set bit at or after `hint` (a hint outside the bitmap counts as
// 0), wrapping once to the start. QV_BITMAP_NOT_FOUND when no bit is set or count is not 1.
std::uint32_t RtlFindSetBits(const _RTL_BITMAP* bitmap, std::uint32_t count, std::uint32_t hint);
