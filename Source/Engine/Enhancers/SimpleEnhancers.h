#pragma once
// The four simple enhancers: a constant string, a new sensor request id (UUID), the current time stamp
// and a normalized file path. Each adds one field to the routed event and keeps no state but its
// configuration.

#include <cstdint>

#include "NtCompat/UnicodeString.h"
#include "Source/Core/Component/Interfaces.h"
#include "Source/Engine/Enhancers/EnhancerComponent.h"

namespace Enhancer {

// Field the sensor request id enhancer writes.
inline constexpr std::uint16_t kSensorRequestIdField = 716;
// Configuration rejected.
inline constexpr NTSTATUS kStatusBadConfiguration = QvStatus(0xE0000002);

// Class 0x080003EA. Configuration: u16 version 1, u16 output field (a 0xA006 string field), u16 byte
// length, reference to the UTF-16 text (kept: the configuration outlives it).
class ConstantEnhancer final : public EnhancerComponent<IConfigurable2, IEventReceiver> {
 public:
  explicit ConstantEnhancer(void* context) : EnhancerComponent(context) {}

  NTSTATUS PrepareSetConfiguration(const std::uint8_t* data, std::uint64_t size, void* context,
                                   IEventBus* bus) override;
  NTSTATUS SetConfiguration(const std::uint8_t*, std::uint64_t, void*) override { return STATUS_SUCCESS; }
  void CancelSetConfiguration() override;
  NTSTATUS ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t parameter) override;

 private:
  std::uint16_t field_ = 0;
  UNICODE_STRING text_{0, 0, nullptr};
};

// Class 0x080003EC: writes a new random UUID to field 716 of every event.
class SensorRequestIdEnhancer final : public EnhancerComponent<IEventReceiver> {
 public:
  explicit SensorRequestIdEnhancer(void* context) : EnhancerComponent(context) {}
  NTSTATUS ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t parameter) override;
};

// Class 0x080003EE. Configuration: u16 at offset 2, the output field (a blob shorter than 4 bytes is
// refused).
class TimeStampEnhancer final : public EnhancerComponent<IConfigurable, IEventReceiver> {
 public:
  explicit TimeStampEnhancer(void* context) : EnhancerComponent(context) {}
  NTSTATUS SetConfiguration(const std::uint8_t* data, std::uint64_t size) override;
  NTSTATUS ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t parameter) override;

 private:
  std::uint16_t field_ = 0;
};

// Class 0x080003F0. Configuration: u16 input field (a path) at offset 2, u16 output field at offset 4
// (a blob shorter than 6 bytes is refused).
class FilePathNormalizerEnhancer final : public EnhancerComponent<IEventReceiver, IConfigurable> {
 public:
  explicit FilePathNormalizerEnhancer(void* context) : EnhancerComponent(context) {}
  NTSTATUS SetConfiguration(const std::uint8_t* data, std::uint64_t size) override;
  NTSTATUS ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t parameter) override;

 private:
  std::uint16_t input_ = 0;
  std::uint16_t output_ = 0;
};

}  // namespace Enhancer
