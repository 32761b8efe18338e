#pragma once
// A manifest-backed bus for actor tests: it answers "needed" for every event type unless told
// otherwise and keeps every thrown event (with its reference) for the test to read.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Source/Core/Events/EventInterfaces.h"
#include "Tests/Source/Core/Events/ManifestBus.h"

namespace EventsTest {

class RecordingBus : public ManifestBus {
 public:
  RecordingBus() {
    onThrow = [this](IEvent* event) {
      std::lock_guard guard(lock_);
      thrown_.push_back(event);
      changed_.notify_all();
    };
  }
  ~RecordingBus() { Clear(); }

  NTSTATUS IsEventNeeded(_QV_EVENT_TYPE type) override {
    std::lock_guard guard(lock_);
    return notNeeded_.contains(type) ? STATUS_QV_EVENT_NOT_NEEDED : STATUS_QV_EVENT_NEEDED;
  }
  void SetNotNeeded(_QV_EVENT_TYPE type) {
    std::lock_guard guard(lock_);
    notNeeded_.insert(type);
  }

  // The events thrown so far (the bus keeps their references).
  std::vector<IEvent*> Thrown() {
    std::lock_guard guard(lock_);
    return thrown_;
  }
  // The events thrown so far once there are `count` of them, waiting at most `timeout`.
  std::vector<IEvent*> WaitForThrown(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, timeout, [&] { return thrown_.size() >= count; });
    return thrown_;
  }
  void Clear() {
    std::lock_guard guard(lock_);
    for (IEvent* event : thrown_) event->Release();
    thrown_.clear();
  }

  template <typename T>
  static const T* Field(IEvent* event, std::uint16_t fieldId) {
    return static_cast<const T*>(event->GetFieldPointer(fieldId));
  }
  // A string field as UTF-16 text; "<absent>" when the event lacks it.
  static std::u16string Text(IEvent* event, std::uint16_t fieldId) {
    const auto* text = Field<UNICODE_STRING>(event, fieldId);
    if (text == nullptr) return u"<absent>";
    return text->Buffer == nullptr ? std::u16string() : std::u16string(text->Buffer, text->Length / 2u);
  }
  // A sized-buffer field's bytes; empty when absent.
  static std::vector<std::uint8_t> Bytes(IEvent* event, std::uint16_t fieldId) {
    const auto* buffer = Field<_SIZED_BUFFER>(event, fieldId);
    if (buffer == nullptr || buffer->Buffer == nullptr) return {};
    return std::vector<std::uint8_t>(buffer->Buffer, buffer->Buffer + buffer->Length);
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::set<_QV_EVENT_TYPE> notNeeded_;
  std::vector<IEvent*> thrown_;
};

}  // namespace EventsTest
