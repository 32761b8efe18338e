#pragma once
// Object-layer components that record what their adapters hand them, and a bus fixture whose class
// table also holds adapters around them.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "Source/Events/ObjectLayer/QVFComponent.h"
#include "Source/Events/ObjectLayer/SwiftComponent.h"
#include "Tests/Source/Core/EventBus/BusFixture.h"

namespace HostedTest {

struct Delivery {
  std::uint32_t eventId;
  IEvent* coreEvent;
  IEventBus* bus;
  std::uint32_t parameter;
};

// What the hosted components saw; how they answer.
struct Record {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Delivery> deliveries;
  bool startAnswer[2] = {true, true};
  std::atomic<int> starts[2] = {}, stops[2] = {};
  const std::uint8_t* configData = nullptr;
  std::uint64_t configSize = 0;
  std::atomic<int> alive{0};

  std::vector<Delivery> WaitFor(std::size_t n) {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return deliveries.size() >= n; });
    return deliveries;
  }
};

inline Record* record = nullptr;

// Conforms to every protocol, so each adapter can host it. initWithContext refuses a null context.
template <int N>
class Hosted : public QVFComponent,
               public QVFEventReceiverProtocol,
               public QVFEventSourceProtocol,
               public QVFConfigProtocol {
 public:
  explicit Hosted(void* context) : QVFComponent(context) { ++record->alive; }
  ~Hosted() override { --record->alive; }

  static std::shared_ptr<Hosted> initWithContext(void* context) {
    return context != nullptr ? std::make_shared<Hosted>(context) : nullptr;
  }

  void processEvent(const std::shared_ptr<QVEvent>& event, const std::shared_ptr<QVFEventBus>& bus,
                    std::uint32_t parameter) override {
    std::lock_guard guard(record->lock);
    record->deliveries.push_back({event->eventId(), event->event(), bus->busComponent(), parameter});
    record->changed.notify_all();
  }
  bool start() override {
    ++record->starts[N];
    return record->startAnswer[N];
  }
  bool stop() override {
    ++record->stops[N];
    return true;
  }
  void updateConfig(const std::uint8_t* data, std::uint64_t size) override {
    record->configData = data;
    record->configSize = size;
  }
};

using Receiver = SwiftComponent::EventReceiver<Hosted<0>>;
using Source0 = SwiftComponent::EventSource<Hosted<0>>;
using Source1 = SwiftComponent::EventSource<Hosted<1>>;
using SourceReceiver = SwiftComponent::EventSourceReceiver<Hosted<0>>;
using Configurable = SwiftComponent::ConfigurableEventSourceReceiver<Hosted<0>>;

inline constexpr std::uint32_t kReceiverClass = 0x04000200;
inline constexpr std::uint32_t kSource0Class = 0x01000200;
inline constexpr std::uint32_t kSource1Class = 0x01000201;

// A bus over the core's test classes and the adapters above; the hosted components' record is fresh
// for every test and every hosted object must be gone at its end.
class HostedBusFixture : public BusTest::BusFixture {
 protected:
  void SetUp() override {
    record = &record_;
    BusFixture::SetUp();
  }
  void TearDown() override {
    BusFixture::TearDown();
    EXPECT_EQ(record_.alive.load(), 0) << "a hosted object outlived its adapter";
    record = nullptr;
  }
  std::vector<Com::ClassTableRow> Classes() override {
    std::vector<Com::ClassTableRow> rows = BusTest::TestClasses();
    rows.push_back(
        {kReceiverClass, "Receiver", &ActivatableClass<Receiver, kActivationOrdinaryInitialize>::CreateInstance});
    rows.push_back(
        {kSource0Class, "Source0", &ActivatableClass<Source0, kActivationOrdinaryInitialize>::CreateInstance});
    rows.push_back(
        {kSource1Class, "Source1", &ActivatableClass<Source1, kActivationOrdinaryInitialize>::CreateInstance});
    return rows;
  }
  static BusTest::TestConfig WithHostedClasses(BusTest::TestConfig config) {
    config.classes.insert(config.classes.end(), {kReceiverClass, kSource0Class, kSource1Class});
    return config;
  }

  Record record_;
};

}  // namespace HostedTest
