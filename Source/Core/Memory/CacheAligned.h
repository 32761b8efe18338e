#pragma once
// Arrays whose elements each start on their own 64-byte cache line, so that per-element locks and
// counters of different threads do not share a line.

#include "NtCompat/Status.h"
#include "Source/Core/Memory/Pool.h"

#include <cstddef>
#include <cstdint>

constexpr std::uint32_t QV_CACHE_LINE_SIZE = 64;
// Largest element length that still rounds up within 32 bits.
constexpr std::uint32_t QV_CACHE_ALIGNED_MAX_LENGTH = 0xFFFFFFC0;

// `length` rounded up to 64; above 0xFFFFFFC0: STATUS_INTEGER_OVERFLOW.
NTSTATUS QvGetCacheAlignedElementLength(std::uint32_t length, std::uint32_t* alignedLength);

// count x the rounded length; STATUS_INTEGER_OVERFLOW when that does not fit 32 bits.
NTSTATUS QvGetCacheBufferAlignedLength(std::uint32_t length, std::uint32_t count, std::uint32_t* bufferLength);

// base + index x the rounded length; null when the length is too large or the address overflows.
void* QvGetCacheAlignedElementAddress(void* base, std::uint32_t length, std::uint32_t index);

// base + index x stride, the stride already rounded; null when the address overflows.
void* QvGetCacheAlignedElementAddressUnsafe(void* base, std::uint32_t stride, std::uint32_t index);

// A pool block that starts on a cache line (so the element addresses above are aligned too); freed
// with QvFreeCacheAlignedBuffer or FreePool.
void* QvAllocateCacheAlignedBuffer(POOL_TYPE poolType, std::size_t size);
void QvFreeCacheAlignedBuffer(void* buffer);
