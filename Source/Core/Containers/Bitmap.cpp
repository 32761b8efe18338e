#include "Source/Core/Containers/Bitmap.h"

#include <bit>

namespace {

std::uint32_t WordCount(const _RTL_BITMAP* bitmap) { return (bitmap->SizeOfBitMap + 31) / 32; }

std::uint32_t Mask(std::uint32_t index) { return std::uint32_t{1} << (index % 32); }

// First set bit in [from, to), or QV_BITMAP_NOT_FOUND.
std::uint32_t FindSet(const _RTL_BITMAP* bitmap, std::uint32_t from, std::uint32_t to) {
  while (from < to) {
    const std::uint32_t word = bitmap->Buffer[from / 32] >> (from % 32);
    if (word != 0) {
      const std::uint32_t found = from + static_cast<std::uint32_t>(std::countr_zero(word));
      return found < to ? found : QV_BITMAP_NOT_FOUND;
    }
    from = (from / 32 + 1) * 32;
  }
  return QV_BITMAP_NOT_FOUND;
}

}  // namespace

void RtlInitializeBitMap(_RTL_BITMAP* bitmap, std::uint32_t* buffer, std::uint32_t sizeOfBitMap) {
  bitmap->SizeOfBitMap = sizeOfBitMap;
  bitmap->Buffer = buffer;
}

bool RtlClearBits(_RTL_BITMAP* bitmap, std::uint32_t index) {
  if (index >= bitmap->SizeOfBitMap) return false;
  std::uint32_t& word = bitmap->Buffer[index / 32];
  const bool previous = (word & Mask(index)) != 0;
  word &= ~Mask(index);
  return previous;
}

bool RtlSetBits(_RTL_BITMAP* bitmap, std::uint32_t index) {
  if (index >= bitmap->SizeOfBitMap) return false;
  std::uint32_t& word = bitmap->Buffer[index / 32];
  const bool previous = (word & Mask(index)) != 0;
  word |= Mask(index);
  return previous;
}

bool RtlTestBit(const _RTL_BITMAP* bitmap, std::uint32_t index) {
  if (index >= bitmap->SizeOfBitMap) return false;
  return (bitmap->Buffer[index / 32] & Mask(index)) != 0;
}

void RtlClearAllBits(_RTL_BITMAP* bitmap) {
  for (std::uint32_t i = 0; i < WordCount(bitmap); ++i) bitmap->Buffer[i] = 0;
}

void RtlSetAllBits(_RTL_BITMAP* bitmap) {
  for (std::uint32_t i = 0; i < WordCount(bitmap); ++i) bitmap->Buffer[i] = 0xFFFFFFFF;
}

std::uint32_t RtlNumberOfSetBits(const _RTL_BITMAP* bitmap) {
  const std::uint32_t fullWords = bitmap->SizeOfBitMap / 32;
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < fullWords; ++i) count += static_cast<std::uint32_t>(std::popcount(bitmap->Buffer[i]));
  const std::uint32_t rest = bitmap->SizeOfBitMap % 32;
  if (rest != 0) {
    count += static_cast<std::uint32_t>(std::popcount(bitmap->Buffer[fullWords] & ((std::uint32_t{1} << rest) - 1)));
  }
  return count;
}

std::uint32_t RtlNumberOfSetBitsUlongPtr(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::popcount(value));
}

std::uint32_t RtlFindSetBits(const _RTL_BITMAP* bitmap, std::uint32_t count, std::uint32_t hint) {
  if (count != 1) return QV_BITMAP_NOT_FOUND;
  if (hint >= bitmap->SizeOfBitMap) hint = 0;
  const std::uint32_t found = FindSet(bitmap, hint, bitmap->SizeOfBitMap);
  if (found != QV_BITMAP_NOT_FOUND || hint == 0) return found;
  return FindSet(bitmap, 0, hint);
}
