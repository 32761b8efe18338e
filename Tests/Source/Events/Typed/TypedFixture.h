#pragma once
// Points the typed layer at a bus stand-in fed from the generated manifest, and creates event builders
// directly; restores the process's look-ups afterwards.

#include <gtest/gtest.h>

#include "Source/Core/Events/PopulateEvent.h"
#include "Source/Events/Typed/ObjCPopulator.h"
#include "Tests/Source/Core/Events/ManifestBus.h"

namespace TypedTest {

inline EventsTest::ManifestBus* testBus = nullptr;

inline NTSTATUS TestBusLookup(void* context, std::uint32_t iid, void** out) {
  if (context != nullptr || testBus == nullptr) {
    *out = nullptr;
    return STATUS_QV_NO_EVENT_BUS;
  }
  return testBus->QueryInterface(iid, out);
}

inline NTSTATUS CreateBuilder(void* context, std::uint32_t classId, std::uint32_t iid, void** out) {
  *out = nullptr;
  if (classId != 0x3F9) return STATUS_NOINTERFACE;
  IComponent* component = nullptr;
  NTSTATUS status = Events::PopulateEvent::Create(context, &component);
  if (!NT_SUCCESS(status)) return status;
  status = component->QueryInterface(iid, out);
  component->Release();
  return status;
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
