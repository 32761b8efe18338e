#pragma once
// Enhancer::StringFormatEnhancer (class 0x080003F2): builds one text field of the routed event from a
// configured template: a literal prefix, then up to 10 arguments (an event field rendered one of seven
// ways, padded or cut to a width, followed by a literal suffix). Any failure while building writes the
// empty string, never a partial text.
//
// Configuration (`_STR_FMT_CONFIG`, at least 24 bytes): u8 version 1, u8, u16 output field (1-2223),
// u16 argument count (0-10), u16 prefix byte length, reference to the prefix, reference to the
// 20-byte arguments: u8 alignment, u8 kind (0-6), u16 minimum and maximum width, u16 value type, u16
// field id, u16 suffix byte length, reference to the suffix. Each argument's value type must be the one
// the bus gives its field, and suit its kind. The blob is kept, not copied.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NtCompat/UnicodeString.h"
#include "Source/Core/Component/Interfaces.h"
#include "Source/Engine/Enhancers/EnhancerComponent.h"

namespace Enhancer {

inline constexpr std::uint32_t kMaxFormattedCharacters = 32766;

struct FormatArgument {
  std::uint8_t alignment = 0;
  std::uint8_t kind = 0;
  std::uint16_t minimum = 0;
  std::uint16_t maximum = 0;
  std::uint16_t type = 0;
  std::uint16_t field = 0;
  std::u16string_view suffix;
};

struct FormatConfig {
  std::uint16_t output = 0;
  std::u16string_view prefix;
  std::vector<FormatArgument> arguments;
};

// Characters of the text that `values` (one field value per argument) give, or 0xC0000023 above 32766.
NTSTATUS CalculateOutputStringSize(const FormatConfig& config, const void* const* values, std::uint32_t* characters);
// The text itself; the first failing rendering or append ends it with its status.
NTSTATUS BuildFormattedString(const FormatConfig& config, std::u16string* text, const void* const* values);

class StringFormatEnhancer final : public EnhancerComponent<IConfigurable2, IEventReceiver> {
 public:
  explicit StringFormatEnhancer(void* context) : EnhancerComponent(context) {}

  NTSTATUS PrepareSetConfiguration(const std::uint8_t* data, std::uint64_t size, void* context,
                                   IEventBus* bus) override;
  NTSTATUS SetConfiguration(const std::uint8_t*, std::uint64_t, void*) override { return STATUS_SUCCESS; }
  void CancelSetConfiguration() override {}
  NTSTATUS ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t parameter) override;

 private:
  std::mutex lock_;  // guards the pointer only: a configuration, once made, is read-only
  std::shared_ptr<const FormatConfig> config_;
};

}  // namespace Enhancer
