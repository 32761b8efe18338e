#include "Modules/QvControlAgent/Update/UpdateTemporary.h"

#include <string_view>

#include "CoreUtils/QVMLockedTemporaries.h"

namespace QvControlAgent::UpdateTemporary {
namespace {

constexpr std::string_view kPrefix = ".update-";
constexpr std::string_view kSuffix = ".tmp";
// The earlier writer's names: the destination, ".", and six of these.
constexpr std::size_t kEarlierRandomLength = 6;
constexpr std::string_view kEarlierRandomCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool IsTemporaryName(std::string_view name, std::string_view destinationName) {
  if (QVMIsLockedTemporaryName(name, kPrefix, kSuffix)) return true;
  if (destinationName.empty() || name.size() != destinationName.size() + 1 + kEarlierRandomLength) return false;
  if (!name.starts_with(destinationName) || name[destinationName.size()] != '.') return false;
  return name.substr(destinationName.size() + 1).find_first_not_of(kEarlierRandomCharacters) == std::string_view::npos;
}

}  // namespace

void RemoveStale(int directory, const std::string& destinationName) {
  const auto stale =
      QVMListNames(directory, [&](std::string_view name) { return IsTemporaryName(name, destinationName); });
  if (stale) QVMRemoveUnheldTemporaries(directory, *stale);
}

int Create(int directory, std::string& name) {
  return QVMCreateLockedTemporary(directory, kPrefix, kSuffix, 0600, name);
}

}  // namespace QvControlAgent::UpdateTemporary
