#pragma once
// The seven fields that any typed event may carry besides its own. Every property may be read and set
// from any thread; a read gives a whole value as it was last set, or nothing when unset.

#include "NtCompat/Guid.h"
#include "Source/Events/Values/QVNumbers.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class QVUniversalFields {
 public:
  // Core field ids, in the order in which initializers copy the fields into an event.
  static constexpr std::uint16_t kConfigBuildFieldId = 503;
  static constexpr std::uint16_t kCloudRequestIdFieldId = 600;
  static constexpr std::uint16_t kConfigStateHashFieldId = 667;
  static constexpr std::uint16_t kConfigStateIndexFieldId = 702;
  static constexpr std::uint16_t kSensorRequestIdFieldId = 716;
  static constexpr std::uint16_t kEntitlementsFieldId = 878;
  static constexpr std::uint16_t kEffectiveTransmissionClassFieldId = 910;

  QVUniversalFields() = default;
  QVUniversalFields(const QVUniversalFields&) = delete;
  QVUniversalFields& operator=(const QVUniversalFields&) = delete;

  std::optional<std::string> configBuild() const;
  void setConfigBuild(std::optional<std::string> value);

  std::optional<UuidBytes> cloudRequestId() const;
  void setCloudRequestId(std::optional<UuidBytes> value);

  std::shared_ptr<QVUInt32Number> configStateHash() const;
  void setConfigStateHash(std::shared_ptr<QVUInt32Number> value);

  std::shared_ptr<QVUInt32Number> configStateIndex() const;
  void setConfigStateIndex(std::shared_ptr<QVUInt32Number> value);

  std::optional<UuidBytes> sensorRequestId() const;
  void setSensorRequestId(std::optional<UuidBytes> value);

  std::shared_ptr<QVUInt64Number> entitlements() const;
  void setEntitlements(std::shared_ptr<QVUInt64Number> value);

  std::shared_ptr<QVUInt8Number> effectiveTransmissionClass() const;
  void setEffectiveTransmissionClass(std::shared_ptr<QVUInt8Number> value);

 private:
  template <class T>
  T Read(const T& field) const {
    std::lock_guard lock(mutex_);
    return field;
  }
  template <class T>
  void Write(T& field, T value) {
    // The old value is released after the lock is dropped.
    std::unique_lock lock(mutex_);
    std::swap(field, value);
    lock.unlock();
  }

  mutable std::mutex mutex_;
  std::optional<std::string> configBuild_;
  std::optional<UuidBytes> cloudRequestId_;
  std::shared_ptr<QVUInt32Number> configStateHash_;
  std::shared_ptr<QVUInt32Number> configStateIndex_;
  std::optional<UuidBytes> sensorRequestId_;
  std::shared_ptr<QVUInt64Number> entitlements_;
  std::shared_ptr<QVUInt8Number> effectiveTransmissionClass_;
};
