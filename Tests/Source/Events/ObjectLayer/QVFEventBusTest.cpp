// The event-bus handle: look-up through the configuration's bus, the reference it holds, and throwing
// typed events through it.

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "Source/Events/ObjectLayer/QVFEventBus.h"
#include "Source/Events/Typed/ObjCPopulator.h"
#include "Source/Events/Typed/QVEventFactory.h"
#include "Tests/Source/Events/ObjectLayer/HostedFixture.h"

namespace HostedTest {
namespace {

using BusTest::Op;
using BusTest::TestEvent;

constexpr std::uint32_t kTypedType = 0x100000AA;

IEventBus* lookupBus = nullptr;

NTSTATUS LookUpTestBus(void* context, std::uint32_t iid, void** out) {
  *out = nullptr;
  if (context != nullptr || lookupBus == nullptr) return STATUS_QV_NO_EVENT_BUS;
  return lookupBus->QueryInterface(iid, out);
}

TEST(QVFEventBusLookUp, SharedIsNilBeforeAnyConfiguration) {
  EXPECT_EQ(QVFEventBus::shared(), nullptr);
  EXPECT_EQ(QVFEventBus::initWithConfigurationContext(nullptr), nullptr);
  EXPECT_EQ(QVFEventBus::initWithBusComponent(nullptr), nullptr);
}

class QVFEventBusOnABus : public HostedBusFixture {
 protected:
  void SetUp() override {
    HostedBusFixture::SetUp();
    saved_ = TypedEvents::GetCoreLookups();
  }
  void TearDown() override {
    TypedEvents::SetCoreLookups(saved_);
    lookupBus = nullptr;
    HostedBusFixture::TearDown();
  }
  // Receiver R0 gets type A at once; the hosted receiver gets it through the main queue's workers.
  NTSTATUS BuildRouted() {
    BusTest::TestConfig c = WithHostedClasses(BusTest::Simple(1, {{0, {Op(1, 0), Op(2, 1)}, {}}}, {{kTypedType, {0}}}));
    c.receivers.push_back({kReceiverClass, {}, {}});
    c.slots.push_back({1, std::nullopt});
    return Build(c);
  }
  TypedEvents::CoreLookups saved_{};
};

TEST_F(QVFEventBusOnABus, EachHandleHoldsOneReferenceOnTheBus) {
  ASSERT_EQ(BuildRouted(), STATUS_SUCCESS);
  lookupBus = busInterface_;
  TypedEvents::SetCoreLookups({&LookUpTestBus, nullptr});
  const std::uint32_t base = busInterface_->GetRefCountUnsafe();
  {
    auto first = QVFEventBus::shared();
    auto second = QVFEventBus::shared();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second) << "every call makes a new handle";
    EXPECT_EQ(first->busComponent(), busInterface_);
    EXPECT_EQ(busInterface_->GetRefCountUnsafe(), base + 2);
    auto third = QVFEventBus::initWithBusComponent(busInterface_);
    EXPECT_EQ(busInterface_->GetRefCountUnsafe(), base + 3);
  }
  EXPECT_EQ(busInterface_->GetRefCountUnsafe(), base);
  int otherContext = 0;
  EXPECT_EQ(QVFEventBus::initWithConfigurationContext(&otherContext), nullptr);
}

TEST_F(QVFEventBusOnABus, ATypedEventThrownTwiceDispatchesTwiceAndStaysUsable) {
  ASSERT_EQ(BuildRouted(), STATUS_SUCCESS);
  auto handle = QVFEventBus::initWithBusComponent(busInterface_);
  IEvent* core = TestEvent::Make(kTypedType, 4);
  std::shared_ptr<QVEvent> typed = QVEventFactory::wrapEvent(core);
  core->Release();
  ASSERT_NE(typed, nullptr);

  handle->throwEvent(typed);
  handle->throwImmediate(typed);
  EXPECT_EQ(probe_.Log(), (std::vector<std::string>{"R0:4", "R0:4"}));
  EXPECT_EQ(record_.WaitFor(2).size(), 2u);
  EXPECT_EQ(typed->event(), core);
  EXPECT_EQ(typed->eventId(), kTypedType);

  // A typed event without a core event throws nothing.
  handle->throwEvent(QVEvent::initWithEventId(kTypedType));
  handle->throwEvent(nullptr);
  EXPECT_EQ(probe_.Log().size(), 2u);
}

TEST_F(QVFEventBusOnABus, ThrowCoreEventPassesTheCallersReference) {
  ASSERT_EQ(BuildRouted(), STATUS_SUCCESS);
  auto handle = QVFEventBus::initWithBusComponent(busInterface_);
  handle->throwCoreEvent(TestEvent::Make(kTypedType, 9));
  EXPECT_EQ(probe_.Log(), (std::vector<std::string>{"R0:9"}));
  record_.WaitFor(1);
  // The fixture checks that no event outlives the test.
}

class QVFEventBusConcurrency : public QVFEventBusOnABus {};

TEST_F(QVFEventBusConcurrency, ThrowersAndQueuedDeliveries) {
  ASSERT_EQ(BuildRouted(), STATUS_SUCCESS);
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto handle = QVFEventBus::initWithBusComponent(busInterface_);
        IEvent* core = TestEvent::Make(kTypedType, t * kEach + i);
        std::shared_ptr<QVEvent> typed = QVEventFactory::wrapEvent(core);
        core->Release();
        handle->throwEvent(typed);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto deliveries = record_.WaitFor(kThreads * kEach);
  EXPECT_EQ(deliveries.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const Delivery& d : deliveries) EXPECT_EQ(d.bus, busInterface_);
}

}  // namespace
}  // namespace HostedTest
