#pragma once
// Blocking-decision records that this process's event producers own while the bus runs an event's
// receivers. Field 420 of such an event carries a handle, never an address: events also reach the
// bus from the kernel, and a value taken from an event must not be written through. A decider finds
// the record by its handle and writes it under the registry's lock, so it never writes a record that
// its owner has already unregistered, and two deciders never write at once.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace Filter {

// Registers a record of `length` bytes that the caller owns until it unregisters it; returns its
// handle (never 0), or 0 without memory.
std::uint64_t RegisterDecisionRecord(std::uint8_t* record, std::size_t length);
// Forgets the record; once this returns no decider touches it.
void UnregisterDecisionRecord(std::uint64_t handle);
// Runs `decide` on the live record of `handle` under the registry's lock; false (and nothing run) for a
// handle that names no live record.
bool WithDecisionRecord(std::uint64_t handle,
                        const std::function<void(std::uint8_t* record, std::size_t length)>& decide);

}  // namespace Filter
