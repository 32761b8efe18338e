#pragma once
// Builds a new core event from object-layer values: one event builder (class 1017 through
// IPopulateEvent) created in the configuration context of the current event bus, one SetFieldData per
// value. A nil value leaves its field unset and succeeds. Lives on the stack of one initializer.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NtCompat/Guid.h"
#include "NtCompat/Status.h"
#include "Source/Core/Events/EventInterfaces.h"
#include "Source/Events/Values/QVNumbers.h"
#include "Source/Events/Values/QVTagNumberSet.h"
#include "Source/Events/Values/QVUniversalFields.h"

namespace TypedEvents {

// How the layer reaches the core: the event bus of a configuration context (null: the current one) and
// the creation of a class instance in a context. By default the configuration manager's look-up and
// the component manager's creation (a populator fails with STATUS_QV_NO_EVENT_BUS while no
// configuration is current); tests install their own, and null restores the default.
struct CoreLookups {
  NTSTATUS (*getEventBusByContext)(void* context, std::uint32_t iid, void** out);
  NTSTATUS (*createClassInstance)(void* context, std::uint32_t classId, std::uint32_t iid, void** out);
};
void SetCoreLookups(const CoreLookups& lookups);
CoreLookups GetCoreLookups();

// While one lives, initializers on its thread build their events on `bus` (which must outlive it)
// rather than on the bus of the current configuration: a component that answers on the bus that
// brought its request still can once that bus is retiring, which no look-up hands out any more.
class ScopedBuildBus {
 public:
  explicit ScopedBuildBus(IEventBus* bus);
  ~ScopedBuildBus();
  ScopedBuildBus(const ScopedBuildBus&) = delete;
  ScopedBuildBus& operator=(const ScopedBuildBus&) = delete;

 private:
  IEventBus* previous_;
};

// Largest sized buffer a field can describe.
inline constexpr std::uint64_t kMaxFieldDataBytes = 0xFFFFFFFFull;

}  // namespace TypedEvents

class ObjCPopulator {
 public:
  ObjCPopulator() = default;
  ~ObjCPopulator();
  ObjCPopulator(const ObjCPopulator&) = delete;
  ObjCPopulator& operator=(const ObjCPopulator&) = delete;

  // Finds the current bus (or the thread's ScopedBuildBus), creates the builder in its context and sets
  // the event type.
  NTSTATUS Initialize(_QV_EVENT_TYPE eventType);

  // 0xC0000001 for a string that has no counted UTF-16 form (not UTF-8, or too long).
  NTSTATUS SetFieldData(std::uint16_t fieldId, const std::optional<std::string>& value);
  NTSTATUS SetFieldData(std::uint16_t fieldId, const std::optional<std::vector<std::uint8_t>>& value);
  // The UUID reaches the event in GUID byte order.
  NTSTATUS SetFieldData(std::uint16_t fieldId, const std::optional<UuidBytes>& value);
  NTSTATUS SetFieldData(std::uint16_t fieldId, const std::shared_ptr<QVTagNumberSet>& value);
  // A boxed integer, stored at its own width and signedness.
  template <std::derived_from<QVNumberObject> Number>
  NTSTATUS SetFieldData(std::uint16_t fieldId, const std::shared_ptr<Number>& value) {
    if (value == nullptr) return STATUS_SUCCESS;
    if (builder_ == nullptr) return STATUS_UNSUCCESSFUL;
    const typename Number::ValueType raw = value->value();
    return builder_->SetFieldData(fieldId, &raw);
  }

  // A sized buffer of `size` bytes. More than kMaxFieldDataBytes cannot be described: the field is
  // refused with STATUS_INVALID_BUFFER_SIZE instead of being cut to a 32-bit length.
  NTSTATUS SetFieldBytes(std::uint16_t fieldId, const std::uint8_t* data, std::size_t size);

  // Every set property of `fields` in the order of their ids; the first failure ends it.
  NTSTATUS SetUniversalFields(const QVUniversalFields* fields);

  // The builder's completion: the new event with one reference.
  NTSTATUS EventCompleted(IEvent** event);

  IPopulateEvent* Builder() const { return builder_; }

 private:
  void ReleaseBuilder();

  IPopulateEvent* builder_ = nullptr;
};
