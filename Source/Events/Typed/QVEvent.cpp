#include "Source/Events/Typed/QVEvent.h"

#include <utility>

#include "Source/Events/Typed/FieldReaders.h"
#include "Source/Events/Typed/TypedEventSupport.h"

namespace {

std::shared_ptr<QVEvent> WrapBase(IEvent& event) { return std::make_shared<QVEvent>(event); }

}  // namespace

constinit const QVEventClass QVEvent::kClass{0, "QVEvent", nullptr, &WrapBase, nullptr};

QVEvent::QVEvent(IEvent& event) : eventId_(event.GetEventType()), event_(&event) { event_->AddRef(); }

QVEvent::~QVEvent() {
  if (event_ != nullptr) event_->Release();
}

std::shared_ptr<QVEvent> QVEvent::initWithEvent(IEvent* event) { return TypedEvents::Wrap<QVEvent>(event); }

std::shared_ptr<QVEvent> QVEvent::downloadCompletionEventWithCompletionEventId(
    std::uint32_t completionEventId, std::optional<std::string> targetFileName, std::shared_ptr<QVUInt32Number> status,
    std::optional<std::string> errorText, std::shared_ptr<QVUInt16Number> cloudErrorCode,
    std::optional<std::vector<std::uint8_t>> sHA256HashData, std::shared_ptr<QVUInt32Number> id,
    std::shared_ptr<QVUniversalFields> universalFields) {
  const QVEventClass* cls = subclassFor(completionEventId);
  if (cls == nullptr || cls->downloadCompletion == nullptr) return nullptr;
  return cls->downloadCompletion(QVDownloadCompletionValues{
      std::move(targetFileName), std::move(status), std::move(errorText), std::move(cloudErrorCode),
      std::move(sHA256HashData), std::move(id), std::move(universalFields)});
}

std::optional<std::string> QVEvent::configBuild() const {
  return TypedFields::ReadString(event_, QVUniversalFields::kConfigBuildFieldId);
}

std::optional<UuidBytes> QVEvent::cloudRequestId() const {
  return TypedFields::ReadUuid(event_, QVUniversalFields::kCloudRequestIdFieldId);
}

std::shared_ptr<QVUInt32Number> QVEvent::configStateHash() const {
  return TypedFields::ReadNumber<QVUInt32Number>(event_, QVUniversalFields::kConfigStateHashFieldId);
}

std::shared_ptr<QVUInt32Number> QVEvent::configStateIndex() const {
  return TypedFields::ReadNumber<QVUInt32Number>(event_, QVUniversalFields::kConfigStateIndexFieldId);
}

std::optional<UuidBytes> QVEvent::sensorRequestId() const {
  return TypedFields::ReadUuid(event_, QVUniversalFields::kSensorRequestIdFieldId);
}

std::shared_ptr<QVUInt64Number> QVEvent::entitlements() const {
  return TypedFields::ReadNumber<QVUInt64Number>(event_, QVUniversalFields::kEntitlementsFieldId);
}

std::shared_ptr<QVUInt8Number> QVEvent::effectiveTransmissionClass() const {
  return TypedFields::ReadNumber<QVUInt8Number>(event_, QVUniversalFields::kEffectiveTransmissionClassFieldId);
}
