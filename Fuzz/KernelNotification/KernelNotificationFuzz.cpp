// The notification message as it arrives from the kernel side, and the version record's text.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "Source/Morvekd/KernelExtension/KernelText.h"
#include "Source/Morvekd/KernelExtension/NotifyMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto decoded = DecodeNotifyMessage(bytes);
  if (decoded.has_value() != (size >= NotifyMessageLayout::kArgumentOffset + NotifyMessageLayout::kArgumentSize)) {
    std::abort();
  }
  if (decoded && decoded->text && decoded->text->size() != NotifyMessageLayout::kArgumentSize) std::abort();
  auto version = KernelText::FromUTF16LE(bytes.first(size < 32 ? size : 32));
  if (version && version->size() > 3 * 16) std::abort();
  return 0;
}
