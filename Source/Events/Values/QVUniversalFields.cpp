#include "Source/Events/Values/QVUniversalFields.h"

#include <utility>

std::optional<std::string> QVUniversalFields::configBuild() const { return Read(configBuild_); }
void QVUniversalFields::setConfigBuild(std::optional<std::string> value) { Write(configBuild_, std::move(value)); }

std::optional<UuidBytes> QVUniversalFields::cloudRequestId() const { return Read(cloudRequestId_); }
void QVUniversalFields::setCloudRequestId(std::optional<UuidBytes> value) { Write(cloudRequestId_, value); }

std::shared_ptr<QVUInt32Number> QVUniversalFields::configStateHash() const { return Read(configStateHash_); }
void QVUniversalFields::setConfigStateHash(std::shared_ptr<QVUInt32Number> value) {
  Write(configStateHash_, std::move(value));
}

std::shared_ptr<QVUInt32Number> QVUniversalFields::configStateIndex() const { return Read(configStateIndex_); }
void QVUniversalFields::setConfigStateIndex(std::shared_ptr<QVUInt32Number> value) {
  Write(configStateIndex_, std::move(value));
}

std::optional<UuidBytes> QVUniversalFields::sensorRequestId() const { return Read(sensorRequestId_); }
void QVUniversalFields::setSensorRequestId(std::optional<UuidBytes> value) { Write(sensorRequestId_, value); }

std::shared_ptr<QVUInt64Number> QVUniversalFields::entitlements() const { return Read(entitlements_); }
void QVUniversalFields::setEntitlements(std::shared_ptr<QVUInt64Number> value) {
  Write(entitlements_, std::move(value));
}

std::shared_ptr<QVUInt8Number> QVUniversalFields::effectiveTransmissionClass() const {
  return Read(effectiveTransmissionClass_);
}
void QVUniversalFields::setEffectiveTransmissionClass(std::shared_ptr<QVUInt8Number> value) {
  Write(effectiveTransmissionClass_, std::move(value));
}
