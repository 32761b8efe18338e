// The adapters that host object-layer components on the bus: the interfaces each answers, creation and
// its failure, the singleton bus-bridge row, start and stop answers, configuration and event delivery.

#include <gtest/gtest.h>

#include "Source/Core/Component/ClassTable.h"
#include "Source/Events/Typed/QVEventFactory.h"
#include "Tests/Source/Events/ObjectLayer/HostedFixture.h"

namespace HostedTest {
namespace {

using BusTest::Op;
using BusTest::TestEvent;

constexpr std::uint32_t kTypedType = 0x100000AA;    // has a typed class
constexpr std::uint32_t kUntypedType = 0x1FFF0001;  // has none

int dummyContext = 0;

class SwiftComponentAdapters : public ::testing::Test {
 protected:
  void SetUp() override { record = &record_; }
  void TearDown() override {
    EXPECT_EQ(record_.alive.load(), 0);
    record = nullptr;
  }
  Record record_;
};

template <class Adapter>
IComponent* Create(void* context, NTSTATUS* status = nullptr) {
  IComponent* out = nullptr;
  const NTSTATUS created = ActivatableClass<Adapter, kActivationOrdinaryInitialize>::CreateInstance(context, &out);
  if (status != nullptr) *status = created;
  return out;
}

template <class Adapter>
std::vector<std::uint32_t> AnsweredInterfaces() {
  IComponent* adapter = Create<Adapter>(&dummyContext);
  std::vector<std::uint32_t> answered;
  if (adapter == nullptr) return answered;
  for (std::uint32_t iid : {1000u, 1001u, 1002u, 1003u, 1004u, 1005u, 1009u, 1012u, 1015u}) {
    void* out = reinterpret_cast<void*>(1);
    const NTSTATUS status = adapter->QueryInterface(iid, &out);
    if (status == STATUS_SUCCESS) {
      EXPECT_NE(out, nullptr);
      EXPECT_EQ(adapter->GetRefCountUnsafe(), 2u) << "a successful query adds a reference";
      static_cast<IComponent*>(adapter)->Release();
      answered.push_back(iid);
    } else {
      EXPECT_EQ(status, STATUS_NOINTERFACE) << iid;
      EXPECT_EQ(out, nullptr) << iid;
    }
  }
  adapter->Release();
  return answered;
}

TEST_F(SwiftComponentAdapters, EachAdapterAnswersExactlyItsInterfaces) {
  using Ids = std::vector<std::uint32_t>;
  EXPECT_EQ(AnsweredInterfaces<Receiver>(), (Ids{1000, 1004}));
  EXPECT_EQ(AnsweredInterfaces<Source0>(), (Ids{1000, 1005, 1009}));
  EXPECT_EQ(AnsweredInterfaces<SourceReceiver>(), (Ids{1000, 1004, 1005}));
  EXPECT_EQ(AnsweredInterfaces<Configurable>(), (Ids{1000, 1001, 1004, 1005, 1012}));
}

TEST_F(SwiftComponentAdapters, ANilObjectFailsTheCreation) {
  const std::uint32_t before = Com::ActiveComponentCount();
  NTSTATUS status = STATUS_SUCCESS;
  EXPECT_EQ(Create<Receiver>(nullptr, &status), nullptr);
  EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Com::ActiveComponentCount(), before) << "the refused adapter was released";
}

TEST_F(SwiftComponentAdapters, ASingletonAdapterFactoryMakesOneAdapterWhileItLives) {
  const Com::ClassFactory factory = SwiftComponent::kAdapterFactory<SourceReceiver, kActivationSingleton>;
  IComponent* first = nullptr;
  IComponent* second = nullptr;
  ASSERT_EQ(factory(&dummyContext, &first), STATUS_SUCCESS);
  ASSERT_EQ(factory(&dummyContext, &second), STATUS_SUCCESS);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->GetRefCountUnsafe(), 2u);
  EXPECT_EQ(record_.alive.load(), 1);
  second->Release();
  first->Release();
  EXPECT_EQ(record_.alive.load(), 0) << "the last release destroys the adapter and its object";
  ASSERT_EQ(factory(&dummyContext, &first), STATUS_SUCCESS);
  EXPECT_EQ(record_.alive.load(), 1) << "a new adapter after the last one went";
  first->Release();
}

TEST_F(SwiftComponentAdapters, StartStopAnswersAndConfigurationPassThrough) {
  IComponent* component = Create<Configurable>(&dummyContext);
  ASSERT_NE(component, nullptr);
  auto* adapter = dynamic_cast<Configurable*>(component);
  ASSERT_NE(adapter, nullptr);

  record_.startAnswer[0] = true;
  EXPECT_EQ(adapter->Start(), STATUS_SUCCESS);
  record_.startAnswer[0] = false;
  EXPECT_EQ(adapter->Start(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(adapter->Stop(), STATUS_SUCCESS);
  EXPECT_EQ(record_.starts[0].load(), 2);
  EXPECT_EQ(record_.stops[0].load(), 1);

  const std::uint8_t blob[3] = {1, 2, 3};
  EXPECT_EQ(adapter->SetConfiguration(blob, sizeof blob), STATUS_SUCCESS);
  EXPECT_EQ(record_.configData, blob) << "the bus's bytes are handed over, not a copy";
  EXPECT_EQ(record_.configSize, 3u);

  // In two steps, a prepare reaches nothing (the core may still refuse the configuration, or cancel
  // it); the commit hands the bytes over.
  const std::uint8_t next[2] = {4, 5};
  auto* twoStep = static_cast<IConfigurable2*>(adapter);
  EXPECT_EQ(twoStep->PrepareSetConfiguration(next, sizeof next, &dummyContext, nullptr), STATUS_SUCCESS);
  twoStep->CancelSetConfiguration();
  EXPECT_EQ(twoStep->PrepareSetConfiguration(next, sizeof next, &dummyContext, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(record_.configData, blob);
  EXPECT_EQ(twoStep->SetConfiguration(next, sizeof next, &dummyContext), STATUS_SUCCESS);
  EXPECT_EQ(record_.configData, next);
  EXPECT_EQ(record_.configSize, 2u);
  component->Release();
}

class HostedOnTheBus : public HostedBusFixture {};

TEST_F(HostedOnTheBus, AReceiverGetsTheTypedEventAHandleAndTheLow32BitsOfTheParameter) {
  BusTest::TestConfig c =
      WithHostedClasses(BusTest::Simple(0, {{0, {Op(1, 0)}, {}}}, {{kTypedType, {0}}, {kUntypedType, {0}}}));
  c.receivers = {{kReceiverClass, {}, {}}};
  c.slots = {{0, 0x1'0000'0007ull}};
  ASSERT_EQ(Build(c), STATUS_SUCCESS);

  IEvent* event = TestEvent::Make(kTypedType);
  event->AddRef();
  bus_->QVThrow(event);
  // An event whose type has no typed class is not handed to the object.
  bus_->QVThrow(TestEvent::Make(kUntypedType));

  const auto deliveries = record_.deliveries;
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].eventId, kTypedType);
  EXPECT_EQ(deliveries[0].coreEvent, event);
  EXPECT_EQ(deliveries[0].bus, busInterface_);
  EXPECT_EQ(deliveries[0].parameter, 7u);
  EXPECT_EQ(event->GetRefCountUnsafe(), 1u) << "the typed event and the bus gave their references back";
  event->Release();
}

TEST_F(HostedOnTheBus, ASourceAnsweringNoIsNotStoppedLater) {
  BusTest::TestConfig c = WithHostedClasses(BusTest::Simple(1, {{0, {Op(1, 0)}, {}}}, {{kTypedType, {0}}}));
  c.sources = {{kSource0Class, {}, {}}, {kSource1Class, {}, {}}};
  record_.startAnswer[1] = false;
  ASSERT_EQ(Build(c), STATUS_SUCCESS);
  bus_->Activate();
  EXPECT_EQ(record_.starts[0].load(), 1);
  EXPECT_EQ(record_.starts[1].load(), 1);
  ASSERT_EQ(bus_->Deactivate(), STATUS_SUCCESS);
  EXPECT_EQ(record_.stops[0].load(), 1);
  EXPECT_EQ(record_.stops[1].load(), 0) << "a failed start is not stopped";
}

}  // namespace
}  // namespace HostedTest
