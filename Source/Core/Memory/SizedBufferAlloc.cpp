#include "Source/Core/Memory/SizedBufferAlloc.h"

#include <cstring>
#include <new>

_SIZED_BUFFER* AllocateSizedBuffer(std::uint32_t length, POOL_TYPE poolType) {
  void* block = AllocatePool(poolType, sizeof(_SIZED_BUFFER) + std::size_t{length});
  if (block == nullptr) return nullptr;
  auto* buffer = new (block) _SIZED_BUFFER;
  buffer->Length = length;
  buffer->Buffer = reinterpret_cast<std::uint8_t*>(buffer + 1);
  return buffer;
}

bool EqualSizedBuffer(const _SIZED_BUFFER* a, const _SIZED_BUFFER* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->Length != b->Length) return false;
  if (a->Length == 0) return true;
  if (a->Buffer == nullptr || b->Buffer == nullptr) return a->Buffer == b->Buffer;
  return std::memcmp(a->Buffer, b->Buffer, a->Length) == 0;
}
