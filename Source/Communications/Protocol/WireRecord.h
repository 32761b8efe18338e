#pragma once
// Reading fixed-layout wire records out of received bytes: a short buffer is an error naming the record
// and the length that was there, never a partial record. Integers on the wire are big-endian.

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace Communications {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The byte-buffer read error: the buffer holds fewer bytes than the record type's size.
struct DataError {
  std::string typeName;  // e.g. "_cloudproto_common"
  std::int64_t length = 0;

  friend bool operator==(const DataError&, const DataError&) = default;
};

std::string Describe(const DataError& error);

// Copies the first N bytes of `data` (no byte-order conversion), or fails when fewer are there.
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, DataError> ReadRecord(ByteView data, const char* typeName) {
  if (data.size() < N) return std::unexpected(DataError{typeName, static_cast<std::int64_t>(data.size())});
  std::array<std::uint8_t, N> record;
  std::memcpy(record.data(), data.data(), N);
  return record;
}

inline std::uint16_t LoadBe16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t LoadBe32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint64_t LoadBe64(const std::uint8_t* p) { return (std::uint64_t{LoadBe32(p)} << 32) | LoadBe32(p + 4); }
inline void StoreBe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void StoreBe32(std::uint8_t* p, std::uint32_t v) {
  StoreBe16(p, static_cast<std::uint16_t>(v >> 16));
  StoreBe16(p + 2, static_cast<std::uint16_t>(v));
}
inline void StoreBe64(std::uint8_t* p, std::uint64_t v) {
  StoreBe32(p, static_cast<std::uint32_t>(v >> 32));
  StoreBe32(p + 4, static_cast<std::uint32_t>(v));
}

}  // namespace Communications
