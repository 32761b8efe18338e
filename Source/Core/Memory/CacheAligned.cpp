#include "Source/Core/Memory/CacheAligned.h"

#include <cstdlib>

NTSTATUS QvGetCacheAlignedElementLength(std::uint32_t length, std::uint32_t* alignedLength) {
  if (length > QV_CACHE_ALIGNED_MAX_LENGTH) return STATUS_INTEGER_OVERFLOW;
  *alignedLength = (length + (QV_CACHE_LINE_SIZE - 1)) & ~(QV_CACHE_LINE_SIZE - 1);
  return STATUS_SUCCESS;
}

NTSTATUS QvGetCacheBufferAlignedLength(std::uint32_t length, std::uint32_t count, std::uint32_t* bufferLength) {
  std::uint32_t aligned = 0;
  const NTSTATUS status = QvGetCacheAlignedElementLength(length, &aligned);
  if (!NT_SUCCESS(status)) return status;
  std::uint32_t total = 0;
  if (__builtin_mul_overflow(aligned, count, &total)) return STATUS_INTEGER_OVERFLOW;
  *bufferLength = total;
  return STATUS_SUCCESS;
}

void* QvGetCacheAlignedElementAddressUnsafe(void* base, std::uint32_t stride, std::uint32_t index) {
  const std::uintptr_t offset = std::uintptr_t{stride} * index;  // 32 x 32 bits cannot overflow 64
  std::uintptr_t address = 0;
  if (__builtin_add_overflow(reinterpret_cast<std::uintptr_t>(base), offset, &address)) return nullptr;
  return reinterpret_cast<void*>(address);
}

void* QvGetCacheAlignedElementAddress(void* base, std::uint32_t length, std::uint32_t index) {
  std::uint32_t aligned = 0;
  if (!NT_SUCCESS(QvGetCacheAlignedElementLength(length, &aligned))) return nullptr;
  return QvGetCacheAlignedElementAddressUnsafe(base, aligned, index);
}

void* QvAllocateCacheAlignedBuffer(POOL_TYPE /*poolType*/, std::size_t size) {
  // aligned_alloc wants a multiple of the alignment; the block is freed by free() like any pool block.
  std::size_t rounded = 0;
  if (__builtin_add_overflow(size, std::size_t{QV_CACHE_LINE_SIZE - 1}, &rounded)) return nullptr;
  rounded &= ~std::size_t{QV_CACHE_LINE_SIZE - 1};
  if (rounded == 0) rounded = QV_CACHE_LINE_SIZE;
  return std::aligned_alloc(QV_CACHE_LINE_SIZE, rounded);
}

void QvFreeCacheAlignedBuffer(void* buffer) { FreePool(buffer); }
