#pragma once
// What every enhancer shares: the component frame (a query for an interface the class does not answer
// gives 0xC00000BB), the factory, the enhance call on the routed event, and bounded reads of the
// configuration blob's references.

#include <cstdint>
#include <cstring>
#include <new>

#include "NtCompat/Status.h"
#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/Events/EventInterfaces.h"

namespace Enhancer {

template <typename First, typename... Rest>
class EnhancerComponent : public QVComponent<First, Rest...> {
 public:
  using QVComponent<First, Rest...>::QVComponent;

  NTSTATUS QueryInterface(std::uint32_t iid, void** out) override {
    const NTSTATUS status = QVComponent<First, Rest...>::QueryInterface(iid, out);
    return status == STATUS_NOINTERFACE ? STATUS_NOT_SUPPORTED : status;
  }
};

// The class-table factory of enhancer T: one reference; no memory gives 0xC000009A and a null out.
template <typename T>
NTSTATUS CreateEnhancer(void* context, IComponent** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  T* enhancer = new (std::nothrow) T(context);
  if (enhancer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *out = enhancer->AsComponent();
  return STATUS_SUCCESS;
}

// Calls `fill(IEnhanceEvent*)` with the event's enhance interface; an event without one is left alone.
template <typename Fill>
void EnhanceEvent(IEvent* event, Fill fill) {
  void* enhance = nullptr;
  if (event == nullptr || !NT_SUCCESS(event->QueryInterface(IEnhanceEvent::kInterfaceId, &enhance)) ||
      enhance == nullptr) {
    return;
  }
  fill(static_cast<IEnhanceEvent*>(enhance));
  static_cast<IEnhanceEvent*>(enhance)->Release();
}

template <typename T>
T ReadConfig(const std::uint8_t* blob, std::size_t offset) {
  T value;
  std::memcpy(&value, blob + offset, sizeof value);
  return value;
}

// The pointer the configuration loader stored at `blob + offset`, when it and `bytes` after it lie inside
// the configuration being applied on this thread (any pointer outside such a call); null otherwise.
const std::uint8_t* ConfigReference(const std::uint8_t* blob, std::size_t offset, std::uint64_t bytes);

// The list of input field ids of a DFA component's configuration: a u16 count (1 to `maximum`) at
// `countOffset` and a reference to the ids at `listOffset`. 0xE0000002 for a bad count or list, 0xE0000010
// for a zero id.
NTSTATUS ReadInputFieldIds(const std::uint8_t* blob, std::size_t countOffset, std::size_t listOffset,
                           std::uint16_t maximum, std::uint16_t* ids, std::uint16_t* count);

}  // namespace Enhancer
