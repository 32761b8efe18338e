#pragma once
// Operations on byte buffers: reading a fixed-layout record from the start of a buffer (refusing a
// short buffer), the zlib CRC-32 continued from a running value, and upper-case hex text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace Data {

// The declared name of a record type, reported when a buffer is too short for it. A record type
// names itself with `static constexpr std::string_view kRecordTypeName`; other types specialise this.
template <class T>
struct RecordTypeName {
  static constexpr std::string_view value = T::kRecordTypeName;
};

// A run of 32 unsigned bytes (a SHA-256 digest value).
template <>
struct RecordTypeName<std::array<std::uint8_t, 32>> {
  static constexpr std::string_view value = "(UInt8 x 32)";
};

struct Error {
  enum class Case { valueTypeLargerThanBuffer };
  Case kind = Case::valueTypeLargerThanBuffer;
  std::string typeName;
  std::int64_t length = 0;

  // As a general error: the case's ordinal, no user information.
  std::int64_t code() const { return static_cast<std::int64_t>(kind); }
  std::string description() const {
    return "valueTypeLargerThanBuffer(" + typeName + ", " + std::to_string(length) + ")";
  }
  bool operator==(const Error& other) const { return typeName == other.typeName && length == other.length; }
};

// The first sizeof(T) bytes as a T, copied as they stand (no byte-order conversion, no alignment
// requirement); a buffer shorter than T is an error, never a partial record.
template <class T>
requires std::is_trivially_copyable_v<T> std::expected<T, Error> value(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < sizeof(T)) {
    return std::unexpected(Error{Error::Case::valueTypeLargerThanBuffer, std::string(RecordTypeName<T>::value),
                                 static_cast<std::int64_t>(bytes.size())});
  }
  T record;
  std::memcpy(&record, bytes.data(), sizeof(T));
  return record;
}

// zlib's CRC-32 of `bytes` continued from `initialValue` (0 for a fresh checksum). Buffers of 2^32
// bytes or more are fed in chunks, so nothing is truncated.
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t initialValue);

// Each byte as two upper-case hex digits, no separator.
std::string hexString(std::span<const std::uint8_t> bytes);

namespace detail {
// The chunked feed behind crc32, with the chunk size exposed so that tests can check the chaining
// without allocating 4 GiB.
std::uint32_t Crc32InChunks(std::span<const std::uint8_t> bytes, std::uint32_t initialValue, std::size_t chunkSize);
}  // namespace detail

}  // namespace Data
