#pragma once
// Tuples from events: the key of an event that reaches a correlator and the values that a capture
// keeps are the event's fields, in the order a lookup lists them.

#include "NtCompat/Status.h"
#include "Source/Core/EventBus/IEventBus.h"
#include "Source/Core/Events/EventInterfaces.h"
#include "Source/Engine/Correlators/Tuple.h"

#include <cstdint>

namespace Correlators {

// Stands in for an optional field the event lacks. Its value is the address of the variable itself,
// so no field value of this process can be mistaken for it by chance; rollups leave it out.
extern const std::uint64_t g_MissingFieldSentry;

namespace BusProcessing {

// A tuple of the fields named by `fieldIds` (`fieldCount` little-endian u16, not necessarily aligned)
// on `heap` (the general pool when null). 0xE0000009 for a field type without a size; 0xE0100031 when
// the event lacks a mandatory field; a failure of the bus's metadata look-up is returned as it is.
NTSTATUS CreateAndInitializeTupleByEvent(Utils::LocalHeap* heap, IEventBus* bus, IEvent* event,
                                         std::uint16_t tableIndex, std::uint16_t fieldCount,
                                         const std::uint8_t* fieldIds, _QV_CORRELATOR_TUPLE** tuple);

// The same tuple, built into `buffer` when it fits its `bufferLength` bytes (then `*tuple` is the
// buffer) and on `heap` otherwise: the key of a call needs no allocation in the common case.
// Free it with FreeTupleByEvent. `hash`, when given, receives the tuple's bucket hash
// (ComputeHashValueByIndex), taken from the field values as they are read.
NTSTATUS CreateTupleByEventInBuffer(void* buffer, std::uint32_t bufferLength, Utils::LocalHeap* heap, IEventBus* bus,
                                    IEvent* event, std::uint16_t tableIndex, std::uint16_t fieldCount,
                                    const std::uint8_t* fieldIds, _QV_CORRELATOR_TUPLE** tuple,
                                    std::uint32_t* hash = nullptr);
void FreeTupleByEvent(const void* buffer, Utils::LocalHeap* heap, _QV_CORRELATOR_TUPLE* tuple);

}  // namespace BusProcessing
}  // namespace Correlators
