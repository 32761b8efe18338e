// Received bytes through the record decoders: fixed-layout records of several sizes, the
// fixed-array text fields in both encodings, and the hex text.

#include "Source/utils/Data.h"
#include "Source/utils/FixedArray.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

namespace {

#pragma pack(push, 1)
struct Header {
  static constexpr std::string_view kRecordTypeName = "_cloudproto_common";
  std::uint16_t magic;
  std::uint16_t version;
  std::uint32_t size;
};
struct Established {
  static constexpr std::string_view kRecordTypeName = "_cloudproto_established";
  std::uint8_t bytes[25];
};
struct Notification {
  static constexpr std::string_view kRecordTypeName = "NotifyMessage";
  std::uint32_t kind;
  FixedArray512<std::uint8_t> argument;
};
#pragma pack(pop)

template <class T>
void Decode(std::span<const std::uint8_t> bytes) {
  auto record = Data::value<T>(bytes);
  if (record.has_value() != (bytes.size() >= sizeof(T))) std::abort();
  if (!record && record.error().length != static_cast<std::int64_t>(bytes.size())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  Decode<Header>(bytes);
  Decode<Established>(bytes);
  Decode<std::array<std::uint8_t, 32>>(bytes);
  if (auto notification = Data::value<Notification>(bytes)) {
    if (auto text = StringFromFixedArray(notification->argument, StringEncoding::utf8)) {
      if (text->size() != 512) std::abort();
    }
  }
  FixedArray32<std::uint8_t> version{};
  std::memcpy(version.storage, data, size < 32 ? size : 32);
  (void)StringFromFixedArray(version, StringEncoding::utf16LittleEndian);
  (void)StringFromBytes(bytes, StringEncoding::utf8);
  (void)StringFromBytes(bytes, StringEncoding::utf16LittleEndian);
  if (Data::hexString(bytes).size() != 2 * size) std::abort();
  (void)Data::crc32(bytes, 0);
  return 0;
}
