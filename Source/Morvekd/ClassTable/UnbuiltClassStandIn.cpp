#include "Source/Morvekd/ClassTable/UnbuiltClassStandIn.h"

#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/Component/InertComponent.h"
#include "Source/Core/Component/InterfaceIds.h"

namespace Morvekd {
namespace {

// The bus service interface that the uid service answers; the stand-in hands out itself.
struct IUidStateStandIn : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kUidState;
};

using UnbuiltClass = InertComponent<IUidStateStandIn>;

}  // namespace

std::vector<Com::ClassTableRow> WithUnbuiltClassesStoodIn(std::span<const Com::ClassTableRow> classes) {
  std::vector<Com::ClassTableRow> rows(classes.begin(), classes.end());
  for (Com::ClassTableRow& row : rows) {
    if (row.factory == &Com::ClassNotBuilt) row.factory = &ActivatableClass<UnbuiltClass, 0>::CreateInstance;
  }
  return rows;
}

std::vector<std::string> UnbuiltClassNames(std::span<const Com::ClassTableRow> classes) {
  std::vector<std::string> names;
  for (const Com::ClassTableRow& row : classes) {
    if (row.factory == &Com::ClassNotBuilt) names.emplace_back(row.className);
  }
  return names;
}

}  // namespace Morvekd
