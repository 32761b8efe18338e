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

}  // namespace Enhancer
