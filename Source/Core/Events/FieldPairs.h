#pragma once
// Walks the (field id, value pointer) pairs of the variadic event operations: the pairs end at field id 0
// or at the first call that fails, whose status is returned. Ids arrive promoted to int.

#include <cstdarg>
#include <cstdint>

#include "NtCompat/Status.h"

namespace Events {

template <typename SetOne>
NTSTATUS ForEachFieldPair(va_list pairs, SetOne&& set) {
  for (;;) {
    const int id = va_arg(pairs, int);
    if (id == 0) return STATUS_SUCCESS;
    const void* value = va_arg(pairs, const void*);
    const NTSTATUS status = set(static_cast<std::uint16_t>(id), value);
    if (!NT_SUCCESS(status)) return status;
  }
}

// The same walk when the first pair comes as named arguments and the rest from `pairs`.
template <typename SetOne>
NTSTATUS ForEachFieldPair(std::uint16_t fieldId, const void* value, va_list pairs, SetOne&& set) {
  const NTSTATUS status = set(fieldId, value);
  return NT_SUCCESS(status) ? ForEachFieldPair(pairs, set) : status;
}

}  // namespace Events
