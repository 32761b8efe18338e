#include "Source/Engine/Enhancers/EnhancerComponent.h"

#include "Source/Core/Configuration/ConfigReader.h"

namespace Enhancer {

const std::uint8_t* ConfigReference(const std::uint8_t* blob, std::size_t offset, std::uint64_t bytes) {
  const auto* target = ReadConfig<const std::uint8_t*>(blob, offset);
  if (target == nullptr) return nullptr;
  const ConfigurationManager::ConfigReader* applying = ConfigurationManager::ConfigurationBeingApplied();
  if (applying == nullptr) return target;
  const auto begin = reinterpret_cast<std::uintptr_t>(applying->Blob());
  const auto at = reinterpret_cast<std::uintptr_t>(target);
  if (at < begin || at - begin > applying->Size() || bytes > applying->Size() - (at - begin)) return nullptr;
  return target;
}

NTSTATUS ReadInputFieldIds(const std::uint8_t* blob, std::size_t countOffset, std::size_t listOffset,
                           std::uint16_t maximum, std::uint16_t* ids, std::uint16_t* count) {
  const auto n = ReadConfig<std::uint16_t>(blob, countOffset);
  if (n == 0 || n > maximum) return QvStatus(0xE0000002);
  const std::uint8_t* list = ConfigReference(blob, listOffset, 2u * n);
  if (list == nullptr) return QvStatus(0xE0000002);
  for (std::uint16_t i = 0; i < n; ++i) {
    ids[i] = ReadConfig<std::uint16_t>(list, 2u * i);
    if (ids[i] == 0) return QvStatus(0xE0000010);
  }
  *count = n;
  return STATUS_SUCCESS;
}

}  // namespace Enhancer
