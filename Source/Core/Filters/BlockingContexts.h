#pragma once
// Blocking contexts that this process registered, by handle. Field 420 of a pre-block event carries a
// handle, and events reach the bus from the kernel, so the value is never used as an address: only a
// handle registered here yields a blocking class id (0 for any other value).

#include <cstddef>
#include <cstdint>

#include "NtCompat/Status.h"

namespace Filter {

// Blocking-context record: byte 0 kind 0xD0, byte 1 version 2, u16 size at 2; the class id (u32 at 24)
// counts only when the size is at least 32.
inline constexpr std::uint8_t kBlockingContextKind = 0xD0;
inline constexpr std::uint8_t kBlockingContextVersion = 2;
inline constexpr std::uint16_t kBlockingContextMinimumSize = 32;

// The blocking class id of a record of `length` bytes (0 when it is not a valid record).
std::uint32_t BlockingClassIdOfRecord(const std::uint8_t* record, std::size_t length);

// Registers a record and returns its handle (never 0) for field 420; the record is read now, not kept.
std::uint64_t RegisterBlockingContext(const std::uint8_t* record, std::size_t length);
void UnregisterBlockingContext(std::uint64_t handle);
// The blocking class id of a registered handle, else 0.
std::uint32_t BlockingClassIdOfHandle(std::uint64_t handle);

}  // namespace Filter
