#pragma once
// The packaged event: a core event flattened into one self-contained little-endian buffer, without
// padding, at most 64 KiB:
//   head    u32 event type, u16 number of records, u16 reserved
//   record  u16 field id, u16 field type word, 4 reserved bytes, u64 length L of the value part, value
//   value   string: u16 byte count n (even) + n bytes of UTF-16, L = n + 2
//           sized buffer: u32 byte count n + n bytes, L = n + 4
//           scalar: the stored value, L = the type's size
// Reference fields are never packaged. Field lists and type words come from the bus's manifest, so both
// sides must use the same manifest.

#include <cstdint>

#include "NtCompat/Status.h"
#include "Source/Core/Events/EventInterfaces.h"

// The head of a packaged event; the records follow it. Buffers may sit at any address: read them as
// bytes.
struct _PACKAGED_EVENT {
  std::uint32_t EventType;
  std::uint16_t FieldCount;
  std::uint16_t Reserved;
};
using PPACKAGED_EVENT = _PACKAGED_EVENT*;

inline constexpr std::uint32_t kPackagedEventHeadBytes = 8;
inline constexpr std::uint32_t kPackagedRecordHeadBytes = 16;
inline constexpr std::uint32_t kPackagedEventMaxBytes = 0x10000;

// Writes the fields of `event` that its type's field list names, in the list's order. On success
// *buffer is a new buffer of *size bytes owned by the caller (free it with PackageEventFree). An event
// that would exceed kPackagedEventMaxBytes gives STATUS_INVALID_BUFFER_SIZE and no buffer; a type the
// manifest lacks gives the bus's status.
NTSTATUS PackageEvent(IEventBus* bus, IEvent* event, _PACKAGED_EVENT** buffer, std::uint32_t* size);

// Frees a buffer from PackageEvent; null is ignored.
void PackageEventFree(_PACKAGED_EVENT* buffer);

// Builds a new core event (one reference, owned by the caller) from the `size` bytes at `buffer`, which
// stay the caller's. Every record must lie inside the buffer, the records must fill it exactly, each
// record's type word must be the manifest's for its field and its lengths must agree with that type;
// otherwise STATUS_INVALID_PARAMETER (STATUS_INVALID_BUFFER_SIZE for a size outside 8..64 KiB). A string
// of an odd byte count gives 0xE0080017, a reference record STATUS_NOT_IMPLEMENTED, and the populator's
// statuses pass through (a field not allowed or a required one missing: STATUS_NOT_FOUND; a field twice:
// 0xE003000E). Any failure leaves *event null and releases everything made.
NTSTATUS UnpackageEvent(IEventBus* bus, const void* buffer, std::uint32_t size, IEvent** event);
