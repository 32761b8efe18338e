#include "Source/Engine/Enhancers/StringFormatEnhancer.h"

#include <algorithm>
#include <cstring>

#include "NtCompat/SizedBuffer.h"
#include "Source/Core/EventBus/IEventBus.h"
#include "Source/Core/Events/FieldFit.h"
#include "Source/Core/Strings/TextForms.h"
#include "Source/Engine/Enhancers/SimpleEnhancers.h"

namespace Enhancer {

namespace {

constexpr std::uint64_t kConfigSize = 24;
constexpr std::size_t kArgumentSize = 20;
constexpr std::uint16_t kMaxOutputField = 2223;
constexpr std::uint16_t kMaxArguments = 10;
constexpr std::uint8_t kMaxKind = 6;
constexpr std::uint16_t kIpv4Type = 25;
constexpr std::uint16_t kIpv6Type = 0xD01A;
constexpr std::uint16_t kStringFlag = 0x2000;
constexpr std::size_t kIpTextBytes = 92;

enum Kind : std::uint8_t { kDecimal, kHexLower, kHexUpper, kCharacter, kString, kHex16, kIpAddress };

// Width in bytes of the fixed-size integer types; 0 for every other type.
std::uint32_t IntegerWidth(std::uint16_t type) {
  switch (type) {
    case 1:
    case 2:
    case 5:
    case 10:
    case 13:
    case 14:
    case 18:
    case 22:
    case 30:
    case 39:
    case 40:
    case 52:
      return 8;
    case 3:
    case 4:
    case 7:
    case 8:
    case 16:
    case 25:
    case 28:
    case 44:
    case 48:
      return 4;
    case 11:
    case 29:
    case 46:
      return 2;
    case 12:
    case 21:
      return 1;
    default:
      return 0;
  }
}

bool KindAccepts(std::uint8_t kind, std::uint16_t type) {
  switch (kind) {
    case kDecimal:
    case kHexLower:
    case kHexUpper:
    case kCharacter:
      return IntegerWidth(type) != 0;
    case kString:
      return (type & kStringFlag) != 0;
    case kHex16:
      return type == 2 || type == 5 || type == 10;
    case kIpAddress:
      return type == kIpv4Type || type == kIpv6Type;
    default:
      return false;
  }
}

std::u16string_view Text(const std::uint8_t* at, std::uint16_t bytes) {
  return at == nullptr ? std::u16string_view{} : std::u16string_view(reinterpret_cast<const char16_t*>(at), bytes / 2);
}

std::uint64_t ReadInteger(const void* value, std::uint32_t width) {
  std::uint64_t number = 0;
  std::memcpy(&number, value, width);
  return number;
}

std::u16string Digits(std::uint64_t value, unsigned base, bool upper, std::size_t minimumDigits = 1) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::u16string out;
  do {
    out.insert(out.begin(), static_cast<char16_t>(digits[value % base]));
    value /= base;
  } while (value != 0);
  if (out.size() < minimumDigits) out.insert(out.begin(), minimumDigits - out.size(), u'0');
  return out;
}

// The argument's rendering before padding or cutting.
NTSTATUS Render(const FormatArgument& argument, const void* value, std::u16string* out) {
  switch (argument.kind) {
    case kDecimal:
      *out = Digits(ReadInteger(value, IntegerWidth(argument.type)), 10, false);
      return STATUS_SUCCESS;
    case kHexLower:
    case kHexUpper:
      *out = Digits(ReadInteger(value, IntegerWidth(argument.type)), 16, argument.kind == kHexUpper);
      return STATUS_SUCCESS;
    case kCharacter:
      *out = std::u16string(1, static_cast<char16_t>(ReadInteger(value, IntegerWidth(argument.type)) & 0xFFFF));
      return STATUS_SUCCESS;
    case kString: {
      const auto* string = static_cast<const UNICODE_STRING*>(value);
      *out = std::u16string(string->Buffer == nullptr ? u"" : string->Buffer,
                            string->Buffer == nullptr ? 0 : string->Length / 2);
      return STATUS_SUCCESS;
    }
    case kHex16:
      *out = Digits(ReadInteger(value, 8), 16, true, 16);
      return STATUS_SUCCESS;
    case kIpAddress: {
      char16_t buffer[kIpTextBytes / 2];
      UNICODE_STRING text{0, static_cast<std::uint16_t>(kIpTextBytes), buffer};
      const NTSTATUS status =
          argument.type == kIpv4Type
              ? QvIpv4AddressToUnicodeString(static_cast<std::uint32_t>(ReadInteger(value, 4)), &text)
              : QvIpv6AddressToUnicodeString(static_cast<const _SIZED_BUFFER*>(value), &text);
      if (!NT_SUCCESS(status)) return status;
      *out = std::u16string(buffer, text.Length / 2);
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_NOT_SUPPORTED;
  }
}

std::size_t Width(const FormatArgument& argument, std::size_t natural) {
  if (natural > argument.maximum) return argument.maximum;
  return std::max<std::size_t>(natural, argument.minimum);
}

}  // namespace

NTSTATUS CalculateOutputStringSize(const FormatConfig& config, const void* const* values, std::uint32_t* characters) {
  std::uint64_t total = config.prefix.size();
  for (std::size_t i = 0; i < config.arguments.size(); ++i) {
    const FormatArgument& argument = config.arguments[i];
    std::size_t natural = 1;
    if (argument.kind != kCharacter) {
      std::u16string rendering;
      const NTSTATUS status = Render(argument, values[i], &rendering);
      if (!NT_SUCCESS(status)) return status;
      natural = rendering.size();
    }
    total += Width(argument, natural) + argument.suffix.size();
    if (total > kMaxFormattedCharacters) return STATUS_BUFFER_TOO_SMALL;
  }
  *characters = static_cast<std::uint32_t>(total);
  return STATUS_SUCCESS;
}

NTSTATUS BuildFormattedString(const FormatConfig& config, std::u16string* text, const void* const* values) {
  text->assign(config.prefix);
  for (std::size_t i = 0; i < config.arguments.size(); ++i) {
    const FormatArgument& argument = config.arguments[i];
    std::u16string rendering;
    const NTSTATUS status = Render(argument, values[i], &rendering);
    if (!NT_SUCCESS(status)) return status;
    if (rendering.size() > argument.maximum) {
      rendering.resize(argument.maximum);
    } else if (rendering.size() < argument.minimum) {
      const std::size_t missing = argument.minimum - rendering.size();
      const std::uint8_t alignment = argument.alignment & 3;
      const char16_t fill = alignment == 3 ? u'0' : u' ';
      if (alignment == 2) {
        rendering.append(missing, fill);
      } else {
        rendering.insert(rendering.begin(), missing, fill);
      }
    }
    text->append(rendering);
    text->append(argument.suffix);
    if (text->size() > kMaxFormattedCharacters) return STATUS_BUFFER_TOO_SMALL;
  }
  return STATUS_SUCCESS;
}

NTSTATUS StringFormatEnhancer::PrepareSetConfiguration(const std::uint8_t* data, std::uint64_t size, void*,
                                                       IEventBus* bus) {
  if (data == nullptr || size < kConfigSize || data[0] != 1 || bus == nullptr) return kStatusBadConfiguration;
  auto config = std::make_shared<FormatConfig>();
  config->output = ReadConfig<std::uint16_t>(data, 2);
  const auto count = ReadConfig<std::uint16_t>(data, 4);
  const auto prefixBytes = ReadConfig<std::uint16_t>(data, 6);
  if (config->output == 0 || config->output > kMaxOutputField || count > kMaxArguments || (prefixBytes & 1) != 0) {
    return kStatusBadConfiguration;
  }
  // The output is written as a counted string, which only a counted-string field reads as one.
  if (!Events::FieldIsOfKind(bus, config->output, Events::FieldKind::String)) return kStatusBadConfiguration;
  const std::uint8_t* prefix = ConfigReference(data, 8, prefixBytes);
  if (prefix == nullptr && ReadConfig<const std::uint8_t*>(data, 8) != nullptr) return kStatusBadConfiguration;
  config->prefix = Text(prefix, prefixBytes);
  const std::uint8_t* arguments = ConfigReference(data, 16, kArgumentSize * count);
  if (arguments == nullptr && count != 0) return kStatusBadConfiguration;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint8_t* at = arguments + kArgumentSize * i;
    FormatArgument argument;
    argument.alignment = at[0];
    argument.kind = at[1];
    argument.minimum = ReadConfig<std::uint16_t>(at, 2);
    argument.maximum = ReadConfig<std::uint16_t>(at, 4);
    argument.type = ReadConfig<std::uint16_t>(at, 6);
    argument.field = ReadConfig<std::uint16_t>(at, 8);
    const auto suffixBytes = ReadConfig<std::uint16_t>(at, 10);
    if (argument.kind > kMaxKind || argument.maximum < argument.minimum || !KindAccepts(argument.kind, argument.type) ||
        (suffixBytes & 1) != 0) {
      return kStatusBadConfiguration;
    }
    // The configured type is how the value will be read: it must be the field's own.
    std::uint16_t fieldType = 0;
    if (!NT_SUCCESS(bus->GetFieldTypeByFieldId(argument.field, &fieldType)) || fieldType != argument.type) {
      return kStatusBadConfiguration;
    }
    const std::uint8_t* suffix = ConfigReference(at, 12, suffixBytes);
    if (suffix == nullptr && ReadConfig<const std::uint8_t*>(at, 12) != nullptr) return kStatusBadConfiguration;
    argument.suffix = Text(suffix, suffixBytes);
    config->arguments.push_back(argument);
  }
  std::lock_guard guard(lock_);
  config_ = std::move(config);
  return STATUS_SUCCESS;
}

NTSTATUS StringFormatEnhancer::ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t) {
  std::shared_ptr<const FormatConfig> config;
  {
    std::lock_guard guard(lock_);
    config = config_;
  }
  if (config == nullptr || context == nullptr || event == nullptr) return STATUS_SUCCESS;
  EnhanceEvent(event, [&](IEnhanceEvent* enhance) {
    static char16_t emptyText[1] = {0};
    const UNICODE_STRING empty{0, sizeof emptyText, emptyText};
    const void* values[kMaxArguments] = {};
    bool complete = true;
    for (std::size_t i = 0; i < config->arguments.size(); ++i) {
      values[i] = event->GetFieldPointer(config->arguments[i].field);
      complete = complete && values[i] != nullptr;
    }
    std::uint32_t characters = 0;
    std::u16string text;
    if (!complete || !NT_SUCCESS(CalculateOutputStringSize(*config, values, &characters)) ||
        !NT_SUCCESS(BuildFormattedString(*config, &text, values)) || text.size() > characters) {
      (void)enhance->EnhanceFieldData(context->Bus, config->output, &empty);
      return;
    }
    text.push_back(u'\0');
    const UNICODE_STRING value{static_cast<std::uint16_t>((text.size() - 1) * 2),
                               static_cast<std::uint16_t>(text.size() * 2), text.data()};
    (void)enhance->EnhanceFieldData(context->Bus, config->output, &value);
  });
  return STATUS_SUCCESS;
}

}  // namespace Enhancer
