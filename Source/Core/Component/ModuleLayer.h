#pragma once
// Helpers of the module layer: address checks against a module's image, imports and exports by
// ordinal, and the index of a pointer in the global link table.

#include <cstdint>

#include "NtCompat/Status.h"

namespace Com {

struct ModuleExport {
  std::uint32_t ordinal;
  void* function;
};

inline constexpr std::uint32_t kGlobalLinkSlots = 31;

// STATUS_SUCCESS when base <= address < base + size, else STATUS_INVALID_ADDRESS.
NTSTATUS ValidateModuleAddress(const void* base, std::uint64_t size, const void* address);

// The function exported at `ordinal`: the table's entry at that ordinal must carry the same ordinal and
// a function, else STATUS_NOINTERFACE.
NTSTATUS ImportByOrdinal(const ModuleExport* table, std::uint32_t count, std::uint32_t ordinal, void** function);

// Stores {ordinal, function} at the ordinal; STATUS_INVALID_PARAMETER for an ordinal outside the table.
NTSTATUS ExportByOrdinal(ModuleExport* table, std::uint32_t count, std::uint32_t ordinal, void* function);

// (low 32 bits of the pointer x 0x9E3779B1, modulo 2^32) mod 31.
std::uint32_t GlobalLinkIndex(const void* pointer);

}  // namespace Com
