#include "Source/Core/Configuration/RelocationChain.h"

#include <cstring>
#include <new>

namespace Relocation {

NTSTATUS RelocateChain(std::uint8_t* blob, std::uint64_t size, std::uint64_t firstLink,
                       std::vector<std::uint32_t>* linkOffsets) {
  if (blob == nullptr || size < kLinkSize || firstLink > size - kLinkSize) return STATUS_UNSUCCESSFUL;
  if (size > UINT32_MAX) return STATUS_UNSUCCESSFUL;  // offsets are 32-bit
  if (linkOffsets != nullptr) linkOffsets->clear();
  std::uint64_t at = firstLink;
  for (;;) {
    std::uint32_t target = 0;
    std::uint32_t distance = 0;
    std::memcpy(&target, blob + at, sizeof target);
    std::memcpy(&distance, blob + at + 4, sizeof distance);
    if (target >= size) return STATUS_UNSUCCESSFUL;
    std::uint64_t next = 0;
    if (distance != 0) {
      if (distance < kLinkSize || distance >= size - kLinkSize) return STATUS_UNSUCCESSFUL;
      next = at + distance;
      if (next > size - kLinkSize) return STATUS_UNSUCCESSFUL;
    }
    if (linkOffsets != nullptr) {
      try {
        linkOffsets->push_back(static_cast<std::uint32_t>(at));
      } catch (const std::bad_alloc&) {
        return STATUS_INSUFFICIENT_RESOURCES;
      }
    }
    const std::uint8_t* address = target == 0 ? nullptr : blob + target;
    std::memcpy(blob + at, &address, sizeof address);
    if (distance == 0) return STATUS_SUCCESS;
    at = next;
  }
}

bool RelocatedTarget(const std::uint8_t* blob, std::uint64_t size, std::uint64_t linkOffset, std::uint64_t* target) {
  if (blob == nullptr || size < kLinkSize || linkOffset > size - kLinkSize) return false;
  const std::uint8_t* address = nullptr;
  std::memcpy(&address, blob + linkOffset, sizeof address);
  const auto base = reinterpret_cast<std::uintptr_t>(blob);
  const auto value = reinterpret_cast<std::uintptr_t>(address);
  if (address == nullptr || value < base || value - base >= size) return false;
  *target = value - base;
  return true;
}

}  // namespace Relocation
