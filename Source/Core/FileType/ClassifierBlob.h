#pragma once
// The file classifier's configuration blob: a version-3 header and an array of 20-byte entries, each
// a tag-values record and a module hash. The blob arrives relocated: its pointer slots hold addresses.
// Parsing accepts only addresses that lie inside the blob, so nothing outside it is ever read.

#include <cstdint>
#include <span>

#include "NtCompat/Status.h"

namespace Classification {

inline constexpr std::uint32_t kClassifierBlobVersion = 3;
inline constexpr std::uint32_t kClassifierBlobHeaderSize = 16;
inline constexpr std::uint32_t kClassifierEntrySize = 20;
inline constexpr std::uint32_t kTagValuesSize = 10;  // u16 count, pointer slot to the items
inline constexpr std::uint32_t kTagItemSize = 12;    // u16 type, u16 length, pointer slot to the value

// One entry, viewed in place.
struct ClassifierEntry {
  const std::uint8_t* tagValues;  // the 10-byte tag-values record
  std::span<const std::uint8_t> hash;
};

class ClassifierBlob {
 public:
  // Checks the header and every entry: STATUS_QV_CONFIG_TOO_SMALL (null or under 16 bytes),
  // STATUS_QV_CONFIG_BAD_VERSION, STATUS_INVALID_PARAMETER (an entry array, hash or tag list that is null
  // where it must not be, or lies outside the blob).
  static NTSTATUS Validate(const std::uint8_t* blob, std::uint64_t length) {
    return Validate(blob, length, reinterpret_cast<std::uintptr_t>(blob));
  }
  // The same with pointer slots counted from `addressBase` (0: the slots hold offsets into the blob).
  static NTSTATUS Validate(const std::uint8_t* blob, std::uint64_t length, std::uint64_t addressBase);

  // A view over a blob that Validate accepted with the same address base.
  explicit ClassifierBlob(const std::uint8_t* blob) : ClassifierBlob(blob, reinterpret_cast<std::uintptr_t>(blob)) {}
  ClassifierBlob(const std::uint8_t* blob, std::uint64_t addressBase) : blob_(blob), base_(addressBase) {}

  std::uint32_t Count() const;
  ClassifierEntry Entry(std::uint32_t index) const;

 private:
  const std::uint8_t* blob_;
  std::uint64_t base_;
};

}  // namespace Classification
