#pragma once
// The statuses an object-layer actor reports to the cloud in its answer events (the raw value goes into
// the event's status field).

#include <cstdint>

namespace Communications {

enum class NtStatus : std::uint32_t {
  success = 0x00000000,
  cloudError = 0xE0020006,
  unmatchedHash = 0xE0020007,
  unsuccessful = 0xC0000001,
};

}  // namespace Communications
