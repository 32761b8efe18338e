#include "Source/Core/Memory/Pool.h"

#include <cstdlib>

void* AllocatePool(POOL_TYPE /*poolType*/, std::size_t size, std::uint32_t /*tag*/) {
  return std::malloc(size == 0 ? 1 : size);
}

void FreePool(void* block, std::uint32_t /*tag*/) { std::free(block); }
