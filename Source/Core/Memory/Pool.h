#pragma once
// Pool allocation of the core. Blocks come from the C heap; the pool type and the tag are kept in the
// signatures so that callers say what they mean, and the allocator accepts and ignores both.

#include <cstddef>
#include <cstdint>

enum POOL_TYPE : std::uint32_t {
  NonPagedPool = 0,
  PagedPool = 1,
};

// Four-character pool tag, first character in the lowest byte: PoolTag("QVqe").
constexpr std::uint32_t PoolTag(const char (&text)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[3])) << 24;
}

// A block of at least `size` bytes (a request of 0 still gives a valid, distinct block), or null.
// Thread-safe.
void* AllocatePool(POOL_TYPE poolType, std::size_t size, std::uint32_t tag = 0);

// Frees a block from AllocatePool; null is ignored. Thread-safe.
void FreePool(void* block, std::uint32_t tag = 0);
