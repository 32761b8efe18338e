#pragma once
// A correlator configuration blob in memory and the resolution of its references. A live blob holds
// addresses (the loader relocated it); a blob read from a file or from fuzzed input holds offsets from
// its own start. Every reference must name data inside the blob: Resolve refuses any other.

#include <cstddef>
#include <cstdint>

namespace Correlators {

class ConfigImage {
 public:
  enum class References { Addresses, Offsets };

  ConfigImage(const void* blob, std::size_t length, References references = References::Addresses)
      : begin_(static_cast<const std::uint8_t*>(blob)), length_(length), references_(references) {}

  const std::uint8_t* Begin() const { return begin_; }
  std::size_t Length() const { return length_; }

  // The data of `count` records of `size` bytes named by the reference at `slot`; null when any byte of
  // it lies outside the blob. A count of 0 resolves to the blob's start without reading the reference's
  // target.
  const std::uint8_t* Resolve(const std::uint8_t* slot, std::uint64_t count, std::size_t size) const;

  // True when [p, p + size) lies inside the blob.
  bool Contains(const std::uint8_t* p, std::size_t size) const;

 private:
  const std::uint8_t* begin_;
  std::size_t length_;
  References references_;
};

}  // namespace Correlators
