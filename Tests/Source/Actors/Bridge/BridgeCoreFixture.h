#pragma once
// The whole core started with the embedded configuration "Zero" over the program's class table, its bus
// bridge joined to the in-process kernel simulator under a temporary root. Every actor, and every other
// class not built yet, is a stand-in that records the events routed to it, as packaged bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "Platform/KernelSim/BusBridgePeer.h"
#include "Source/Actors/Bridge/BusBridge.h"
#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Component/ClassTable.h"
#include "Source/Core/Component/ComponentManager.h"
#include "Source/Core/PackagedEvent/PackagedEvent.h"
#include "Source/Core/Startup/QVFConfigVM.h"
#include "Source/Events/ObjectLayer/QVFEventBus.h"
#include "Source/Events/ObjectLayer/QVPackagedEvent.h"
#include "Source/Events/Typed/QVEventFactory.h"
#include "Source/Morvekd/Program/ClassTable/DaemonClassTable.h"
#include "Tests/Source/Core/Component/TestComponents.h"
#include "Tests/Source/Morvekd/GatewayFixture.h"
#include "Tests/Support/HangBound.h"
#include "Tools/qvkernsim/SyntheticEvents.h"

namespace BridgeTest {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kFileInfoRequest = 0x120000E2;  // routed to the file-information actor
inline constexpr std::uint32_t kFileInfo = 0x118000E3;         // routed to the bus bridge
inline constexpr std::uint32_t kSignInfoRequest = 0x100000D3;  // routed to the code-signing actor
// Waits for what must arrive: a loaded machine is only slow, so the bound is the hang bound.
inline constexpr int kWaitMs = std::chrono::duration_cast<std::chrono::milliseconds>(TestSupport::kHangBound).count();

// The event type of a packaged event (its first four bytes), 0 when too short.
inline std::uint32_t TypeOf(const Bytes& event) {
  return event.size() < 4 ? 0 : event[0] | event[1] << 8 | event[2] << 16 | std::uint32_t{event[3]} << 24;
}

inline bool NothingDropped(const BusBridge::Drops& d) {
  return d.notPackaged == 0 && d.queueOverflow == 0 && d.neverFits == 0 && d.emptyEntries == 0 && d.malformed == 0 &&
         d.tooLarge == 0 && d.unreadable == 0 && d.noBus == 0;
}

// What the stand-in receivers saw: each routed event packaged on its bus.
struct Record {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Bytes> events;

  // The events of `type` seen so far, waiting (bounded) until there are `count`.
  std::vector<Bytes> WaitFor(std::uint32_t type, std::size_t count, int timeoutMs = kWaitMs) {
    std::unique_lock guard(lock);
    std::vector<Bytes> found;
    changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
      found.clear();
      for (const Bytes& event : events) {
        if (TypeOf(event) == type) found.push_back(event);
      }
      return found.size() >= count;
    });
    return found;
  }
};

inline Record* gRecord = nullptr;

class Recorder : public TestComponents::EveryRole {
 public:
  using EveryRole::EveryRole;
  NTSTATUS ProcessEvent2(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint64_t) override {
    _PACKAGED_EVENT* buffer = nullptr;
    std::uint32_t size = 0;
    Bytes bytes;
    if (NT_SUCCESS(PackageEvent(context->Bus, event, &buffer, &size)) && buffer != nullptr) {
      const auto* begin = reinterpret_cast<const std::uint8_t*>(buffer);
      bytes.assign(begin, begin + size);
    }
    PackageEventFree(buffer);
    std::lock_guard guard(gRecord->lock);
    gRecord->events.push_back(std::move(bytes));
    gRecord->changed.notify_all();
    return STATUS_SUCCESS;
  }
};

// The daemon's table with every actor (but those in `real`) and the cloud communication standing in as
// recorders.
inline std::vector<Com::ClassTableRow> Classes(const std::vector<std::uint32_t>& real = {}) {
  std::vector<Com::ClassTableRow> table;
  for (Com::ClassTableRow row : Morvekd::DaemonClassTable()) {
    const bool keep = std::find(real.begin(), real.end(), row.classId) != real.end();
    if (row.classId == ClassIds::kSituationalModelUid) {
      row.factory = &ActivatableClass<TestComponents::UidState, 0>::CreateInstance;
    } else if (!keep && (row.factory == &Com::ClassNotBuilt || row.classId == ClassIds::kCloudCommunication ||
                         (row.classId & 0xFF000000) == ClassIds::kCategoryActor)) {
      // The cloud communication would reach for a cloud, and the actors would answer what they are
      // routed (and announce the configuration) into the kernel's queue; here each only records.
      row.factory = &ActivatableClass<Recorder, 0>::CreateInstance;
    }
    table.push_back(row);
  }
  return table;
}

// A synthetic packaged event; fails the test when the type is not in the schema.
inline Bytes Event(std::uint32_t type, std::uint64_t sequence, SyntheticEvents::Shape shape = {}) {
  auto bytes = SyntheticEvents::Make(type, sequence, shape);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(Bytes{});
}

class BridgeCore : public GatewayTest {
 protected:
  // Classes of the daemon's table that a test runs for real instead of as recorders.
  std::vector<std::uint32_t> realClasses_;
  std::vector<Com::ClassTableRow> classes_;

  void SetUp() override {
    GatewayTest::SetUp();
    gRecord = &record_;
    BusBridge::useGateway(gateway_);
    peer_.emplace(agent_);
  }
  void TearDown() override {
    StopCore();
    BusBridge::useGateway(nullptr);
    gRecord = nullptr;
    GatewayTest::TearDown();
  }

  // An entry that stands in queue 1 for a kernel that does not drain it.
  inline static const Bytes kQueueFiller = Bytes(100, 0xEE);
  // Fills queue 1 with kQueueFiller entries, as such a kernel leaves it; returns how many it took.
  std::uint64_t FillQueueToKernel() {
    std::uint64_t fillers = 0;
    while (agent_->InjectEntry(Platform::KernelSim::BusBridgePeer::kToKernel, kQueueFiller) == kIOReturnSuccess)
      ++fillers;
    return fillers;
  }

  // Publishes the kernel side (unless told not to) and starts the core with the bridge among its sources.
  void StartCore(bool publish = true) {
    if (publish) ASSERT_TRUE(Publish());
    classes_ = Classes(realClasses_);
    vm_ = QVFConfigVM::initWithServices(QVFConfigVM::Services::Default(classes_));
    ASSERT_TRUE(vm_->startWithTraceLevel(2));
    bridge_ = busBridge();
    ASSERT_NE(bridge_, nullptr);
    bus_ = QVFEventBus::shared();
    ASSERT_NE(bus_, nullptr);
  }
  // Stops the core (it waits for every delivery under way), keeping the test's hold on the bridge.
  void StopTheBus() {
    bus_.reset();
    if (vm_) vm_->stop();
  }
  void StopCore() {
    StopTheBus();
    bridge_.reset();
    vm_.reset();
    // A loop's block lets go of the bridge just after it has left the stop's group, so the last hold
    // may still be going away on the loop's thread for a moment.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (busBridge() != nullptr && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(busBridge(), nullptr) << "the bridge outlived the core";
  }

  // The typed form of a packaged event, rebuilt on the core's bus.
  std::shared_ptr<QVEvent> Typed(const Bytes& bytes) {
    auto packaged = QVPackagedEvent::initWithBytes(bytes, bus_);
    EXPECT_NE(packaged, nullptr);
    return packaged != nullptr ? QVEventFactory::wrapEvent(packaged->coreEvent()) : nullptr;
  }

  bool LogSays(const std::string& text) const {
    for (const auto& entry : log_.Entries()) {
      if (entry.text == text) return true;
    }
    return false;
  }

  Record record_;
  std::optional<Platform::KernelSim::BusBridgePeer> peer_;
  std::shared_ptr<QVFConfigVM> vm_;
  std::shared_ptr<BusBridge> bridge_;
  std::shared_ptr<QVFEventBus> bus_;
};

}  // namespace BridgeTest
