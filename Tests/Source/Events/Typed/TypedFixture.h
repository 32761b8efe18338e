#pragma once
// Points the typed layer at a bus stand-in fed from the generated manifest, and creates event builders
// directly; restores the process's look-ups afterwards.

#include <gtest/gtest.h>

#include "Source/Events/Typed/ObjCPopulator.h"
#include "Tests/Source/Core/Events/ManifestBus.h"
#include "Tests/Source/Events/Typed/TestBuilder.h"

namespace TypedTest {

inline EventsTest::ManifestBus* testBus = nullptr;

inline NTSTATUS TestBusLookup(void* context, std::uint32_t iid, void** out) {
  if (context != nullptr || testBus == nullptr) {
    *out = nullptr;
    return STATUS_QV_NO_EVENT_BUS;
  }
  return testBus->QueryInterface(iid, out);
}

class TypedFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = TypedEvents::GetCoreLookups();
    testBus = &bus_;
    TypedEvents::SetCoreLookups({&TestBusLookup, &CreateBuilder});
  }
  void TearDown() override {
    TypedEvents::SetCoreLookups(saved_);
    testBus = nullptr;
  }

  EventsTest::ManifestBus bus_;
  TypedEvents::CoreLookups saved_{};
};

}  // namespace TypedTest
