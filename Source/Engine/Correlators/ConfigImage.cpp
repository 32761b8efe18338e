#include "Source/Engine/Correlators/ConfigImage.h"

#include "Source/Engine/Correlators/ConfigLayout.h"

namespace Correlators {

ConfigImage::ConfigImage(const void* record, std::size_t length, const void* whole, std::size_t wholeLength)
    : ConfigImage(record, length) {
  const ConfigImage outer(whole, wholeLength);
  if (whole != nullptr && outer.Contains(record_, recordLength_)) {
    begin_ = outer.begin_;
    length_ = outer.length_;
  }
}

bool ConfigImage::Contains(const std::uint8_t* p, std::size_t size) const {
  const auto start = reinterpret_cast<std::uintptr_t>(begin_);
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  return at >= start && at - start <= length_ && size <= length_ - (at - start);
}

const std::uint8_t* ConfigImage::Resolve(const std::uint8_t* slot, std::uint64_t count, std::size_t size) const {
  if (!Contains(slot, 8)) return nullptr;
  if (count == 0) return begin_;
  // count * size beyond the blob (or beyond 64 bits) cannot fit; checked without a division, which
  // would cost more than the rest of this hot call.
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, std::uint64_t{size}, &bytes) || bytes > length_) return nullptr;
  const std::uint64_t raw = Layout::LoadU64(slot);
  std::uint64_t offset;
  if (references_ == References::Offsets) {
    offset = raw;
  } else {
    const auto start = reinterpret_cast<std::uintptr_t>(begin_);
    if (raw < start) return nullptr;
    offset = raw - start;
  }
  if (offset > length_ || bytes > length_ - offset) return nullptr;
  return begin_ + offset;
}

}  // namespace Correlators
