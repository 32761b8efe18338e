#pragma once
// A correlator configuration blob in memory and the resolution of its references. A live blob holds
// addresses (the loader relocated it), which may name data anywhere in the configuration that holds the
// record; a blob read from a file or from fuzzed input holds offsets from its own start. Every reference
// must name data inside those bounds: Resolve refuses any other.

#include <cstddef>
#include <cstdint>

namespace Correlators {

class ConfigImage {
 public:
  enum class References { Addresses, Offsets };

  ConfigImage(const void* blob, std::size_t length, References references = References::Addresses)
      : record_(static_cast<const std::uint8_t*>(blob)),
        recordLength_(length),
        begin_(record_),
        length_(length),
        references_(references) {}

  // A relocated record inside a larger configuration (`whole`, `wholeLength`): the bus hands a component
  // its record alone, and the record's references may name any data of the whole configuration. A
  // record not inside `whole` is bounded by itself.
  ConfigImage(const void* record, std::size_t length, const void* whole, std::size_t wholeLength);

  // The record (the correlator configuration header) and its length.
  const std::uint8_t* Begin() const { return record_; }
  std::size_t Length() const { return recordLength_; }

  // The data of `count` records of `size` bytes named by the reference at `slot`; null when any byte of
  // it lies outside the configuration. A count of 0 resolves to the blob's start without reading the reference's
  // target.
  const std::uint8_t* Resolve(const std::uint8_t* slot, std::uint64_t count, std::size_t size) const;

  // True when [p, p + size) lies inside the configuration.
  bool Contains(const std::uint8_t* p, std::size_t size) const;

 private:
  const std::uint8_t* record_;
  std::size_t recordLength_;
  const std::uint8_t* begin_;  // the bounds of every reference
  std::size_t length_;
  References references_;
};

}  // namespace Correlators
