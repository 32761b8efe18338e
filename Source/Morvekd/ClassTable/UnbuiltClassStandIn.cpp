#include "Source/Morvekd/ClassTable/UnbuiltClassStandIn.h"

#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/Component/InterfaceIds.h"
#include "Source/Core/Component/QVComponent.h"

namespace Morvekd {
namespace {

// The bus service interface that the uid service answers; the stand-in hands out itself.
struct IUidStateStandIn : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kUidState;
};

class UnbuiltClass : public QVComponent<IEventReceiver2, EventSource::IEventSource, IConfigurable2, IInterfaceReceiver,
                                        IUidStateStandIn> {
 public:
  using QVComponent::QVComponent;
  NTSTATUS ProcessEvent2(_EVENTBUS_CONTEXT*, IEvent*, std::uint64_t) override { return STATUS_SUCCESS; }
  NTSTATUS Start() override { return STATUS_SUCCESS; }
  NTSTATUS Stop() override { return STATUS_SUCCESS; }
  NTSTATUS PrepareSetConfiguration(const std::uint8_t*, std::uint64_t, void*, IEventBus*) override {
    return STATUS_SUCCESS;
  }
  NTSTATUS SetConfiguration(const std::uint8_t*, std::uint64_t, void*) override { return STATUS_SUCCESS; }
  void CancelSetConfiguration() override {}
  NTSTATUS ReceiveInterface(std::uint32_t, std::uint32_t, void*) override { return STATUS_SUCCESS; }
};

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
