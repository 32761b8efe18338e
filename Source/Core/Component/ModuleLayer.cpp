#include "Source/Core/Component/ModuleLayer.h"

namespace Com {

NTSTATUS ValidateModuleAddress(const void* base, std::uint64_t size, const void* address) {
  const auto b = reinterpret_cast<std::uintptr_t>(base);
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  return a >= b && a - b < size ? STATUS_SUCCESS : STATUS_INVALID_ADDRESS;
}

NTSTATUS ImportByOrdinal(const ModuleExport* table, std::uint32_t count, std::uint32_t ordinal, void** function) {
  if (function == nullptr) return STATUS_INVALID_PARAMETER;
  *function = nullptr;
  if (table == nullptr || ordinal >= count) return STATUS_NOINTERFACE;
  const ModuleExport& entry = table[ordinal];
  if (entry.ordinal != ordinal || entry.function == nullptr) return STATUS_NOINTERFACE;
  *function = entry.function;
  return STATUS_SUCCESS;
}

NTSTATUS ExportByOrdinal(ModuleExport* table, std::uint32_t count, std::uint32_t ordinal, void* function) {
  if (table == nullptr || ordinal >= count) return STATUS_INVALID_PARAMETER;
  table[ordinal] = {ordinal, function};
  return STATUS_SUCCESS;
}

std::uint32_t GlobalLinkIndex(const void* pointer) {
  const auto low = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
  return (low * 0x9E3779B1u) % kGlobalLinkSlots;
}

}  // namespace Com
