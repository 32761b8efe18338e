#pragma once
// The concurrency tests' event: a completed populator event of kManyType with no field set, its
// enhancer, and the writers that fill it in while readers look.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "NtCompat/Status.h"
#include "NtCompat/UnicodeString.h"
#include "Source/Core/Events/PopulateEvent.h"
#include "Tests/Source/Core/Events/TestFields.h"

namespace EventsTest {

// Holds one reference to the event and one to its enhancer while it lives.
class ManyFieldsEvent {
 public:
  explicit ManyFieldsEvent(IEventBus* bus) {
    IPopulateEvent* populator = nullptr;
    EXPECT_EQ(Events::PopulateEvent::CreatePopulator(nullptr, &populator), STATUS_SUCCESS);
    if (populator == nullptr) return;
    EXPECT_EQ(populator->SetEventType(kManyType, bus), STATUS_SUCCESS);
    EXPECT_EQ(populator->EventCompleted(&event_), STATUS_SUCCESS);
    populator->Release();
    if (event_ == nullptr) return;
    EXPECT_EQ(event_->QueryInterface(IEnhanceEvent::kInterfaceId, reinterpret_cast<void**>(&enhancer_)),
              STATUS_SUCCESS);
  }
  ~ManyFieldsEvent() {
    if (enhancer_ != nullptr) enhancer_->Release();
    if (event_ != nullptr) EXPECT_EQ(event_->Release(), 0u);
  }
  ManyFieldsEvent(const ManyFieldsEvent&) = delete;
  ManyFieldsEvent& operator=(const ManyFieldsEvent&) = delete;

  bool Ready() const { return enhancer_ != nullptr; }
  IEvent* Event() const { return event_; }

  // Adds every many-field once, in id order for writer 0 and in reverse for writer 1: even ones hold
  // valueBase + i, odd ones the two units {i, last}. Answers how many calls failed other than by
  // refusing a value already present (as a duplicate or, once every slot is used, as no room).
  int EnhanceAll(IEventBus* bus, int writer, std::uint64_t valueBase, char16_t last) const {
    int failures = 0;
    for (std::uint16_t n = 0; n < kManyFieldCount; ++n) {
      const auto i = static_cast<std::uint16_t>(writer == 0 ? n : kManyFieldCount - 1 - n);
      const auto id = static_cast<std::uint16_t>(kManyFieldsBase + i);
      NTSTATUS status;
      if (i % 2 == 0) {
        const std::uint64_t value = valueBase + i;
        status = enhancer_->EnhanceFieldData(bus, id, &value);
      } else {
        const char16_t text[] = {static_cast<char16_t>(i), last};
        status = enhancer_->EnhanceFieldDataRaw(bus, id, text, sizeof(text));
      }
      if (status != STATUS_SUCCESS && status != QvStatus(0xE003000E) && status != STATUS_UNSUCCESSFUL) ++failures;
    }
    return failures;
  }

  // The present many-fields of `event` (this one or a copy) whose value is not what EnhanceAll writes
  // with `valueBase` and `last`.
  static int WrongValues(IEvent* event, std::uint64_t valueBase, char16_t last) {
    int wrong = 0;
    for (std::uint16_t i = 0; i < kManyFieldCount; ++i) {
      const void* value = event->GetFieldPointer(static_cast<std::uint16_t>(kManyFieldsBase + i));
      if (value == nullptr) continue;
      if (i % 2 == 0) {
        wrong += *static_cast<const std::uint64_t*>(value) != valueBase + i;
      } else {
        const auto* string = static_cast<const UNICODE_STRING*>(value);
        wrong += string->Length != 4 || string->Buffer[0] != static_cast<char16_t>(i) || string->Buffer[1] != last;
      }
    }
    return wrong;
  }

  // Runs `read(done)` on three threads while the two writers of EnhanceAll fill the event in; `done`
  // is set once both writers have finished, and `read` returns when it sees fit after that. Answers the
  // writers' failures.
  template <typename Read>
  int FillWhileReading(IEventBus* bus, std::uint64_t valueBase, char16_t last, Read read) const {
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) readers.emplace_back([&] { read(done); });
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
      writers.emplace_back([&, w] { failures.fetch_add(EnhanceAll(bus, w, valueBase, last)); });
    }
    for (std::thread& writer : writers) writer.join();
    done.store(true, std::memory_order_release);
    for (std::thread& reader : readers) reader.join();
    return failures.load();
  }

 private:
  IEvent* event_ = nullptr;
  IEnhanceEvent* enhancer_ = nullptr;
};

}  // namespace EventsTest
