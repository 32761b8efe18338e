#pragma once
// Sized buffers whose header and data share one pool block, freed with one FreePool.

#include "NtCompat/SizedBuffer.h"
#include "Source/Core/Memory/Pool.h"

#include <cstdint>

// Header and `length` data bytes in one block (data uninitialised, right after the header), or null
// without memory.
_SIZED_BUFFER* AllocateSizedBuffer(std::uint32_t length, POOL_TYPE poolType);

// TRUE when both have the same length and the same bytes. Two nulls are equal; null and non-null are
// not.
bool EqualSizedBuffer(const _SIZED_BUFFER* a, const _SIZED_BUFFER* b);
