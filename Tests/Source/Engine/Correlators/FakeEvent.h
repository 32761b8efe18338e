#pragma once
// An event for the correlator tests: a type and field values in their in-memory form, kept by the test.

#include "Tests/Source/Core/Events/FieldEvent.h"

namespace CorrelatorsTest {

class FakeEvent : public EventsTest::FieldEvent {
 public:
  using FieldEvent::FieldEvent;
  void Set(std::uint16_t fieldId, void* value) { Put(fieldId, value); }
};

}  // namespace CorrelatorsTest
