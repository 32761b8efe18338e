#pragma once
// Fixed-layout wire records of the cloud protocol, read out of received bytes with Data::value: a
// short buffer is a Data::Error naming the record and the length that was there, never a partial
// record. Integers on the wire are big-endian (Source/utils/BigEndian.h).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "Source/utils/BigEndian.h"
#include "Source/utils/Data.h"

namespace Communications {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// A record name usable as a template argument.
template <std::size_t N>
struct RecordName {
  char text[N]{};
  constexpr RecordName(const char (&name)[N]) { std::copy_n(name, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// The first Size bytes of a message as they stand (no byte-order conversion), under the record's
// declared name.
template <std::size_t Size, RecordName Name>
struct WireRecord {
  static constexpr std::string_view kRecordTypeName = Name.view();
  std::array<std::uint8_t, Size> bytes;

  const std::uint8_t* data() const { return bytes.data(); }
};

}  // namespace Communications
