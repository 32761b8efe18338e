#pragma once
// For the large-file actors' tests: a bus stand-in the typed layer is pointed at, the events thrown on
// it collected as typed events, and a handle on it whose other holders a test can wait out.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Source/Events/ObjectLayer/QVFEventBus.h"
#include "Source/Events/Typed/QVEventFactory.h"
#include "Tests/Source/Actors/LFO/StopTesting.h"
#include "Tests/Source/Core/Events/ManifestBus.h"
#include "Tests/Source/Events/Typed/TestBuilder.h"

namespace LFOTest {

class BusStandIn {
 protected:
  // Points the typed layer at bus_, collects what is thrown on it, and makes handle_.
  void AttachBus() {
    saved_ = TypedEvents::GetCoreLookups();
    Current() = &bus_;
    TypedEvents::SetCoreLookups({&Lookup, &TypedTest::CreateBuilder});
    bus_.onThrow = [this](IEvent* event) {
      std::lock_guard guard(lock_);
      thrown_.push_back(QVEventFactory::wrapEvent(event));
      event->Release();
      changed_.notify_all();
    };
    handle_ = QVFEventBus::initWithBusComponent(&bus_);
  }
  void DetachBus() {
    handle_.reset();
    TypedEvents::SetCoreLookups(saved_);
    Current() = nullptr;
  }
  // The events thrown so far, once there are `count` (bounded).
  std::vector<std::shared_ptr<QVEvent>> WaitForThrown(std::size_t count,
                                                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, limit, [&] { return thrown_.size() >= count; });
    return thrown_;
  }
  // Waits (bounded) until nothing but the test holds the bus handle.
  bool BusLetGo(std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (handle_.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return handle_.use_count() == 1;
  }

  EventsTest::ManifestBus bus_;
  std::shared_ptr<QVFEventBus> handle_;

 private:
  static EventsTest::ManifestBus*& Current() {
    static EventsTest::ManifestBus* current = nullptr;
    return current;
  }
  static NTSTATUS Lookup(void* context, std::uint32_t iid, void** out) {
    if (context != nullptr || Current() == nullptr) {
      *out = nullptr;
      return STATUS_QV_NO_EVENT_BUS;
    }
    return Current()->QueryInterface(iid, out);
  }

  TypedEvents::CoreLookups saved_{};
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<QVEvent>> thrown_;
};

}  // namespace LFOTest
