#include "Source/Events/Typed/ObjCPopulator.h"

#include <atomic>
#include <cstring>

#include "NtCompat/SizedBuffer.h"
#include "NtCompat/UnicodeString.h"
#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Component/ComponentManager.h"
#include "Source/Core/Memory/Pool.h"
#include "Source/Core/ObjectUtils/UuidBridge.h"
#include "Source/Core/ObjectUtils/WideString.h"
#include "Source/Core/Tags/ITagSet.h"
#include "Source/Core/Tags/TagSet.h"

namespace TypedEvents {
namespace {

using BusLookup = decltype(CoreLookups::getEventBusByContext);
using ClassCreator = decltype(CoreLookups::createClassInstance);
// Read on every initializer: atomics rather than a lock. The two are replaced one after the other.
std::atomic<BusLookup> busLookup{&::GetEventBusByContext};
std::atomic<ClassCreator> classCreator{&Com::CreateClassInstance};
thread_local IEventBus* tBuildBus = nullptr;

}  // namespace

ScopedBuildBus::ScopedBuildBus(IEventBus* bus) : previous_(tBuildBus) { tBuildBus = bus; }

ScopedBuildBus::~ScopedBuildBus() { tBuildBus = previous_; }

void SetCoreLookups(const CoreLookups& replacement) {
  busLookup.store(
      replacement.getEventBusByContext != nullptr ? replacement.getEventBusByContext : &::GetEventBusByContext,
      std::memory_order_release);
  classCreator.store(
      replacement.createClassInstance != nullptr ? replacement.createClassInstance : &Com::CreateClassInstance,
      std::memory_order_release);
}

CoreLookups GetCoreLookups() {
  return {busLookup.load(std::memory_order_acquire), classCreator.load(std::memory_order_acquire)};
}

}  // namespace TypedEvents

ObjCPopulator::~ObjCPopulator() { ReleaseBuilder(); }

void ObjCPopulator::ReleaseBuilder() {
  if (builder_ != nullptr) builder_->Release();
  builder_ = nullptr;
}

NTSTATUS ObjCPopulator::Initialize(_QV_EVENT_TYPE eventType) {
  const TypedEvents::CoreLookups core = TypedEvents::GetCoreLookups();
  void* busInterface = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  if (IEventBus* own = TypedEvents::tBuildBus) {
    own->AddRef();
    busInterface = own;
  } else {
    status = core.getEventBusByContext(nullptr, IEventBus::kInterfaceId, &busInterface);
    if (!NT_SUCCESS(status)) return status;
  }
  auto* bus = static_cast<IEventBus*>(busInterface);
  if (bus == nullptr) return STATUS_QV_NO_EVENT_BUS;

  void* builder = nullptr;
  status = core.createClassInstance(bus->GetConfigurationContext(), ClassIds::kPopulateEvent,
                                    IPopulateEvent::kInterfaceId, &builder);
  ReleaseBuilder();
  if (!NT_SUCCESS(status) || builder == nullptr) {
    bus->Release();
    return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  }
  builder_ = static_cast<IPopulateEvent*>(builder);
  status = builder_->SetEventType(eventType, bus);
  bus->Release();
  return status;
}

NTSTATUS ObjCPopulator::SetFieldData(std::uint16_t fieldId, const std::optional<std::string>& value) {
  if (!value) return STATUS_SUCCESS;
  if (builder_ == nullptr) return STATUS_UNSUCCESSFUL;
  UNICODE_STRING* string = WideString::unicodeString(*value);
  if (string == nullptr) return STATUS_UNSUCCESSFUL;
  const NTSTATUS status = builder_->SetFieldData(fieldId, string);
  FreePool(string);
  return status;
}

NTSTATUS ObjCPopulator::SetFieldBytes(std::uint16_t fieldId, const std::uint8_t* data, std::size_t size) {
  if (builder_ == nullptr) return STATUS_UNSUCCESSFUL;
  if (size > TypedEvents::kMaxFieldDataBytes) return STATUS_INVALID_BUFFER_SIZE;
  _SIZED_BUFFER buffer{static_cast<std::uint32_t>(size), const_cast<std::uint8_t*>(data)};
  return builder_->SetFieldData(fieldId, &buffer);
}

NTSTATUS ObjCPopulator::SetFieldData(std::uint16_t fieldId, const std::optional<std::vector<std::uint8_t>>& value) {
  if (!value) return STATUS_SUCCESS;
  return SetFieldBytes(fieldId, value->data(), value->size());
}

NTSTATUS ObjCPopulator::SetFieldData(std::uint16_t fieldId, const std::optional<UuidBytes>& value) {
  if (!value) return STATUS_SUCCESS;
  const GUID guid = UuidBridge::windowsGUID(*value);
  std::uint8_t bytes[sizeof(GUID)];
  std::memcpy(bytes, &guid, sizeof bytes);
  return SetFieldBytes(fieldId, bytes, sizeof bytes);
}

NTSTATUS ObjCPopulator::SetFieldData(std::uint16_t fieldId, const std::shared_ptr<QVTagNumberSet>& value) {
  if (value == nullptr) return STATUS_SUCCESS;
  if (builder_ == nullptr) return STATUS_UNSUCCESSFUL;
  Tags::ITagSet* set = nullptr;
  NTSTATUS status = Tags::CreateTagSet(nullptr, &set);
  if (!NT_SUCCESS(status)) return status;
  if (set == nullptr) return STATUS_UNSUCCESSFUL;
  for (const auto& member : *value) {
    const _QV_TAG tag{member->value()};
    const _QV_TAG* list[] = {&tag};
    status = set->PopulateByArray(list, 1);
    if (!NT_SUCCESS(status)) break;
  }
  Tags::ITagCollection* collection = nullptr;
  if (NT_SUCCESS(status)) status = set->ProduceTagCollection(1, &collection);
  if (NT_SUCCESS(status)) status = builder_->SetFieldData(fieldId, &collection);
  if (collection != nullptr) collection->Release();
  set->Release();
  return status;
}

NTSTATUS ObjCPopulator::SetUniversalFields(const QVUniversalFields* fields) {
  if (fields == nullptr) return STATUS_SUCCESS;
  NTSTATUS status = SetFieldData(QVUniversalFields::kConfigBuildFieldId, fields->configBuild());
  if (NT_SUCCESS(status)) status = SetFieldData(QVUniversalFields::kCloudRequestIdFieldId, fields->cloudRequestId());
  if (NT_SUCCESS(status)) status = SetFieldData(QVUniversalFields::kConfigStateHashFieldId, fields->configStateHash());
  if (NT_SUCCESS(status)) {
    status = SetFieldData(QVUniversalFields::kConfigStateIndexFieldId, fields->configStateIndex());
  }
  if (NT_SUCCESS(status)) status = SetFieldData(QVUniversalFields::kSensorRequestIdFieldId, fields->sensorRequestId());
  if (NT_SUCCESS(status)) status = SetFieldData(QVUniversalFields::kEntitlementsFieldId, fields->entitlements());
  if (NT_SUCCESS(status)) {
    status = SetFieldData(QVUniversalFields::kEffectiveTransmissionClassFieldId, fields->effectiveTransmissionClass());
  }
  return status;
}

NTSTATUS ObjCPopulator::EventCompleted(IEvent** event) {
  if (event == nullptr) return STATUS_INVALID_PARAMETER;
  *event = nullptr;
  if (builder_ == nullptr) return STATUS_UNSUCCESSFUL;
  return builder_->EventCompleted(event);
}
