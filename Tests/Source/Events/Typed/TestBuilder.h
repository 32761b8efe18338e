#pragma once
// The creation of an event builder (class 0x3F9) directly, without the component manager: what the typed
// tests and the benchmark install as the typed layer's class creation.

#include <cstdint>

#include "Source/Core/Events/PopulateEvent.h"

namespace TypedTest {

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

}  // namespace TypedTest
