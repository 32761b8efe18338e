#pragma once
// Points the typed layer at a bus stand-in and collects what the event sources throw on it, wrapped
// as typed events again.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "Source/Events/Typed/ObjCPopulator.h"
#include "Source/Events/Typed/QVEventFactory.h"
#include "Tests/Source/Core/Events/ManifestBus.h"
#include "Tests/Source/Events/Typed/TestBuilder.h"

namespace EventSourcesTest {

inline EventsTest::ManifestBus* testBus = nullptr;

// The bus of the null configuration context (the sources under test have none).
inline NTSTATUS LookUpTestBus(void* context, std::uint32_t iid, void** out) {
  if (context != nullptr || testBus == nullptr) {
    *out = nullptr;
    return STATUS_QV_NO_EVENT_BUS;
  }
  return testBus->QueryInterface(iid, out);
}

class ThrownEventsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = TypedEvents::GetCoreLookups();
    testBus = &bus_;
    bus_.onThrow = [this](IEvent* event) {
      std::lock_guard guard(lock_);
      thrown_.push_back(QVEventFactory::wrapEvent(event));
      event->Release();
    };
    TypedEvents::SetCoreLookups({&LookUpTestBus, &TypedTest::CreateBuilder});
  }
  void TearDown() override {
    TypedEvents::SetCoreLookups(saved_);
    testBus = nullptr;
    std::lock_guard guard(lock_);
    thrown_.clear();
  }
  // What was thrown since the last call.
  std::vector<std::shared_ptr<QVEvent>> Thrown() {
    std::lock_guard guard(lock_);
    return std::exchange(thrown_, {});
  }

  EventsTest::ManifestBus bus_;
  TypedEvents::CoreLookups saved_{};
  std::mutex lock_;
  std::vector<std::shared_ptr<QVEvent>> thrown_;
};

}  // namespace EventSourcesTest
