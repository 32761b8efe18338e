#pragma once
// The typed layer pointed at a bus stand-in (TypedFixture), collecting what the event sources throw
// on it, wrapped as typed events again.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "Source/Events/Typed/QVEventFactory.h"
#include "Tests/Source/Events/Typed/TypedFixture.h"

namespace EventSourcesTest {

class ThrownEventsFixture : public TypedTest::TypedFixture {
 protected:
  void SetUp() override {
    bus_.onThrow = [this](IEvent* event) {
      std::lock_guard guard(lock_);
      thrown_.push_back(QVEventFactory::wrapEvent(event));
      event->Release();
      changed_.notify_all();
    };
    TypedFixture::SetUp();
  }
  void TearDown() override {
    TypedFixture::TearDown();
    std::lock_guard guard(lock_);
    thrown_.clear();
  }
  // What was thrown since the last call.
  std::vector<std::shared_ptr<QVEvent>> Thrown() {
    std::lock_guard guard(lock_);
    return std::exchange(thrown_, {});
  }
  // What was thrown since the last call, once it is `count` events, waiting at most `timeout`.
  std::vector<std::shared_ptr<QVEvent>> WaitForThrown(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, timeout, [&] { return thrown_.size() >= count; });
    return std::exchange(thrown_, {});
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<QVEvent>> thrown_;
};

}  // namespace EventSourcesTest
