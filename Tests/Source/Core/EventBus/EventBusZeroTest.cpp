// A bus built from the generated embedded configuration, with every class of it stood in by a test
// component (the filter is the real deterministic filter).

#include <gtest/gtest.h>

#include <thread>

#include "Tests/Source/Core/EventBus/BusFixture.h"
#include "Tests/Source/Core/EventBus/ZeroBusClasses.h"

namespace {

using namespace BusTest;

// Every role a class of the embedded configuration plays: receiver, source, configurable singleton,
// holder of bus services.
class ZeroComponent
    : public QVComponent<IEventReceiver2, EventSource::IEventSource, IConfigurable2, IInterfaceReceiver> {
 public:
  explicit ZeroComponent(void* context) : QVComponent(context) { ++probe->receiversAlive; }
  ~ZeroComponent() override { --probe->receiversAlive; }
  NTSTATUS ProcessEvent2(_EVENTBUS_CONTEXT*, IEvent* event, std::uint64_t) override {
    const bool onThrower = std::this_thread::get_id() == thrower;
    probe->Add(std::to_string(event->GetEventType()) + (onThrower ? " on the thrower" : " on a worker"));
    return STATUS_SUCCESS;
  }
  NTSTATUS Start() override {
    ++probe->starts[0];
    return STATUS_SUCCESS;
  }
  NTSTATUS Stop() override {
    ++probe->stops[0];
    return STATUS_SUCCESS;
  }
  NTSTATUS PrepareSetConfiguration(const std::uint8_t*, std::uint64_t, void*, IEventBus*) override {
    ++probe->prepares;
    return STATUS_SUCCESS;
  }
  NTSTATUS SetConfiguration(const std::uint8_t*, std::uint64_t, void*) override {
    ++probe->commits;
    return STATUS_SUCCESS;
  }
  void CancelSetConfiguration() override { ++probe->cancels; }
  NTSTATUS ReceiveInterface(std::uint32_t classId, std::uint32_t interfaceId, void* interface) override {
    if (classId == ClassIds::kSituationalModelUid && interfaceId == InterfaceIds::kUidState && interface != nullptr)
      ++probe->interfaces;
    return STATUS_SUCCESS;
  }

  static inline std::thread::id thrower;
};

class EventBusZero : public BusFixture {
 protected:
  std::vector<Com::ClassTableRow> Classes() override { return ZeroBusClasses<ZeroComponent>(); }
};

TEST_F(EventBusZero, BuildsRoutesAndStartsTheEmbeddedConfiguration) {
  const auto zero = ConfigurationManager::EmbeddedConfigZero();
  ASSERT_EQ(Build(std::vector<std::uint8_t>(zero.begin(), zero.end())), STATUS_SUCCESS);
  EXPECT_EQ(bus_->SingletonCount(), 3u);
  EXPECT_EQ(bus_->ServiceCount(), 1u);
  EXPECT_EQ(bus_->ReceiverCount(), 14u);
  EXPECT_EQ(bus_->FilterCount(), 1u);
  EXPECT_EQ(bus_->SourceCount(), 4u);
  EXPECT_EQ(probe_.prepares.load(), 2);    // the two singletons with records
  EXPECT_EQ(probe_.interfaces.load(), 1);  // the disk-arbitration source gets the uid service
  bus_->NotifyComponents(1);
  EXPECT_EQ(probe_.commits.load(), 2);

  // Exactly the routed types whose route runs a program are needed.
  const ConfigurationManager::ConfigReader reader = config_.Reader();
  int needed = 0, withPrograms = 0;
  std::uint32_t someNeeded = 0;
  for (std::uint32_t i = 0; i < root_.routedTypeCount; ++i) {
    ConfigurationManager::EventRoute route;
    ASSERT_EQ(reader.ReadRoute(root_, i, &route), STATUS_SUCCESS);
    if (route.programCount != 0) ++withPrograms;
    if (bus_->IsEventNeeded(root_.RoutedType(i)) == STATUS_QV_EVENT_NEEDED) {
      ++needed;
      someNeeded = root_.RoutedType(i);
    }
  }
  EXPECT_EQ(needed, withPrograms);
  EXPECT_LT(needed, root_.routedTypeCount);  // some routed types have no program

  // Every receiver of the embedded configuration is queued: it runs on a worker.
  ZeroComponent::thrower = std::this_thread::get_id();
  bus_->QVThrow(TestEvent::Make(someNeeded));
  EXPECT_EQ(probe_.WaitFor(1).front(), std::to_string(someNeeded) + " on a worker");

  EXPECT_EQ(bus_->Activate(), STATUS_SUCCESS);
  EXPECT_EQ(probe_.starts[0].load(), 4);
  bus_->Deactivate();
  EXPECT_EQ(probe_.stops[0].load(), 4);
}

}  // namespace
