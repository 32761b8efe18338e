#include "CoreUtils/QVMCrashInfo.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>

namespace {

// The length of UTF-8 `text` in UTF-16 code units: one per character, two for those beyond the basic
// plane (four-byte sequences).
std::size_t Utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

}  // namespace

QVMImageInfo::QVMImageInfo(std::string name, std::uint64_t startAddress, std::uint64_t endAddress)
    : name_(std::move(name)), startAddress_(startAddress), endAddress_(endAddress) {
  const std::size_t n = std::min(Utf16Length(name_), name_.size());
  nameCRC_ = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(name_.data()), static_cast<uInt>(std::min<std::size_t>(n, UINT32_MAX))));
}

std::string QVMImageInfo::description() const {
  char numbers[80];
  std::snprintf(numbers, sizeof numbers, "] nameCRC=0x%08X 0x%016llX-0x%016llX>", nameCRC_,
                static_cast<unsigned long long>(startAddress_), static_cast<unsigned long long>(endAddress_));
  return "<QVMImageInfo:[" + name_ + numbers;
}
