#include "Source/Engine/Enhancers/SimpleEnhancers.h"

#include "NtCompat/SizedBuffer.h"
#include "Source/Core/EventBus/IEventBus.h"
#include "Source/Core/Events/EventTime.h"
#include "Source/Core/Events/FieldFit.h"
#include "Source/Core/Files/QvPaths.h"
#include "Source/Core/Identifiers/Guid.h"

namespace Enhancer {

namespace {
constexpr std::uint64_t kConstantBlobSize = 14;
constexpr std::uint16_t kStringFieldType = 0xA006;
}  // namespace

NTSTATUS ConstantEnhancer::PrepareSetConfiguration(const std::uint8_t* data, std::uint64_t size, void*,
                                                   IEventBus* bus) {
  if (data == nullptr || size < kConstantBlobSize || ReadConfig<std::uint16_t>(data, 0) != 1 || bus == nullptr) {
    return kStatusBadConfiguration;
  }
  const auto field = ReadConfig<std::uint16_t>(data, 2);
  const auto length = ReadConfig<std::uint16_t>(data, 4);
  const _FIELD_DATA* record = bus->GetFieldData(field);
  if (record == nullptr || record->FieldType != kStringFieldType) return kStatusBadConfiguration;
  const std::uint8_t* text = ConfigReference(data, 6, length);
  // A text of odd length, or one the blob does not hold, is no UTF-16 string.
  if ((length & 1) != 0 || (text == nullptr && length != 0)) return kStatusBadConfiguration;
  field_ = field;
  text_ = UNICODE_STRING{length, length, reinterpret_cast<char16_t*>(const_cast<std::uint8_t*>(text))};
  return STATUS_SUCCESS;
}

void ConstantEnhancer::CancelSetConfiguration() {
  field_ = 0;
  text_ = UNICODE_STRING{0, 0, nullptr};
}

NTSTATUS ConstantEnhancer::ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t) {
  if (field_ == 0 || context == nullptr) return STATUS_SUCCESS;
  EnhanceEvent(event, [&](IEnhanceEvent* enhance) { (void)enhance->EnhanceFieldData(context->Bus, field_, &text_); });
  return STATUS_SUCCESS;
}

NTSTATUS SensorRequestIdEnhancer::ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t) {
  if (context == nullptr) return STATUS_SUCCESS;
  EnhanceEvent(event, [&](IEnhanceEvent* enhance) {
    std::uint8_t uuid[16];
    if (!NT_SUCCESS(QvCreateUuid(uuid))) return;
    const _SIZED_BUFFER value{sizeof uuid, uuid};
    (void)enhance->EnhanceFieldData(context->Bus, kSensorRequestIdField, &value);
  });
  return STATUS_SUCCESS;
}

NTSTATUS TimeStampEnhancer::SetConfiguration(const std::uint8_t* data, std::uint64_t size) {
  if (data == nullptr || size < 4) return kStatusBadConfiguration;
  field_ = ReadConfig<std::uint16_t>(data, 2);
  return STATUS_SUCCESS;
}

NTSTATUS TimeStampEnhancer::ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t) {
  if (context == nullptr) return STATUS_SUCCESS;
  // Configured without a bus, so the field is checked here: the time is a 64-bit number.
  if (!Events::FieldTakesNumber(context->Bus, field_)) return STATUS_SUCCESS;
  EnhanceEvent(event, [&](IEnhanceEvent* enhance) {
    const std::uint64_t now = Events::CurrentFileTime();
    (void)enhance->EnhanceFieldData(context->Bus, field_, &now);
  });
  return STATUS_SUCCESS;
}

NTSTATUS FilePathNormalizerEnhancer::SetConfiguration(const std::uint8_t* data, std::uint64_t size) {
  if (data == nullptr || size < 6) return kStatusBadConfiguration;
  input_ = ReadConfig<std::uint16_t>(data, 2);
  output_ = ReadConfig<std::uint16_t>(data, 4);
  return STATUS_SUCCESS;
}

NTSTATUS FilePathNormalizerEnhancer::ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t) {
  if (context == nullptr || event == nullptr) return STATUS_SUCCESS;
  // Configured without a bus, so the fields are checked here: both hold counted strings.
  if (!Events::FieldIsOfKind(context->Bus, input_, Events::FieldKind::String) ||
      !Events::FieldIsOfKind(context->Bus, output_, Events::FieldKind::String)) {
    return STATUS_SUCCESS;
  }
  EnhanceEvent(event, [&](IEnhanceEvent* enhance) {
    const auto* path = static_cast<const UNICODE_STRING*>(event->GetFieldPointer(input_));
    if (path == nullptr) return;
    UNICODE_STRING* normalized = nullptr;
    if (!IsQvNormalizedPath(path) && !NT_SUCCESS(GetQvNormalizedPath(path, &normalized))) return;
    (void)enhance->EnhanceFieldData(context->Bus, output_, normalized != nullptr ? normalized : path);
    FreeQvNormalizedPath(normalized);
  });
  return STATUS_SUCCESS;
}

}  // namespace Enhancer
