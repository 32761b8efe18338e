#pragma once
// The 8-byte header that starts every cloud and large-file message: magic, version and the whole
// message's size, big-endian.

#include <cstdint>
#include <expected>
#include <string>

#include "Source/Communications/Protocol/NetworkData.h"
#include "Source/Communications/Protocol/WireRecord.h"

namespace Communications {

// Message types. A received header may carry any 16-bit value; only these have a message type.
enum class CloudProtoMagic : std::uint16_t {
  connectV2 = 0x8F01,
  established = 0x8F02,
  event = 0x8F03,
  eventAck = 0x8F04,
  lfoPutConnect = 0x3E01,
  lfoPutConnectReplyOK = 0x3E02,
  lfoPutRequest = 0x3E03,
  lfoPutResponseOK = 0x3E04,
  lfoPutResponseRetry = 0x3E05,
  lfoPutResponseUnneeded = 0x3E06,
  lfoPutPayload = 0x3E07,
  lfoPutPayloadResponse = 0x3E08,
  lfoGetRequest = 0x9F01,
  lfoGetOK = 0x9F02,
  lfoGetFailure = 0x9F03,
};

// The version written in a header: 1, or 2 for the connect message.
using CloudProtoMessageVersion = std::uint16_t;

struct CloudProtoCommon {
  static constexpr std::size_t kSize = 8;
  static constexpr const char* kRecordName = "_cloudproto_common";

  CloudProtoMagic magic{};
  CloudProtoMessageVersion version = 0;
  std::uint32_t size = 0;  // whole message, header included

  void Write(std::uint8_t* out) const;
  NetworkData networkData() const;
  Bytes allNetworkData() const { return networkData().Joined(); }
  static std::expected<CloudProtoCommon, DataError> from(ByteView networkData);

  friend bool operator==(const CloudProtoCommon&, const CloudProtoCommon&) = default;
};

std::string Describe(CloudProtoMagic magic);  // "0x8F01"

}  // namespace Communications
