// Classifies arbitrary file heads with every mask the first input byte selects, and checks that a
// recognised format's magic is really at the start of the data.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Source/Core/FileType/FileTypeScan.h"
#include "Source/Core/FileType/PeValidation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the mask (0 = every format); the rest is the file head, copied so that a
  // read past its end is caught.
  const std::uint32_t mask = data[0] == 0 ? 0 : (std::uint32_t{data[0]} * 0x01010101u) & 0x7FFFEu;
  std::vector<std::uint8_t> head(data + 1, data + size);
  const auto length = static_cast<std::uint32_t>(head.size());

  std::uint16_t kind = 0;
  const auto format = Utils::FileTypeScan::DeepScanForFileType(head.data(), length, mask, &kind);
  if (static_cast<std::uint32_t>(format) >= Utils::kFileFormatCount || kind > 7) std::abort();
  if (format != Utils::FileFormatType::Unknown) {
    auto magicOf = format;
    if (format == Utils::FileFormatType::Jar || format == Utils::FileFormatType::Ooxml) {
      magicOf = Utils::FileFormatType::Zip;
    }
    if (!Utils::FileTypeScan::FastScanForFileType(magicOf, head.data(), length, 0)) std::abort();
  }
  (void)Utils::FileTypeScan::FastScanForFileTypes(head.data(), length, length);

  const std::uint8_t* nt = nullptr;
  const NTSTATUS status = ValidateImageHeaders(head.data(), length, &nt);
  if (NT_SUCCESS(status) != (nt != nullptr)) std::abort();
  if (nt != nullptr && (nt < head.data() || nt >= head.data() + length)) std::abort();
  return 0;
}
