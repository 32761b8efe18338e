// The put protocol's messages: their exact bytes, their parsers' refusals and the payload's digest.

#include <gtest/gtest.h>

#include <variant>

#include "Source/Actors/LFO/Protocol/LFOPutMessages.h"

namespace {

using namespace LFO;
using Communications::CloudProtoError;

Bytes Joined(const CloudProtoMessage& message) { return message.allNetworkData(); }

Bytes Hex(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

template <class T>
CloudProtoError ProtoError(const std::expected<T, MessageParseError>& result) {
  EXPECT_FALSE(result.has_value());
  if (result.has_value() || !std::holds_alternative<CloudProtoError>(result.error())) return {};
  return std::get<CloudProtoError>(result.error());
}

SHA256Hash HashOf(std::uint8_t fill) {
  SHA256Hash hash;
  hash.hash.fill(fill);
  return hash;
}

TEST(LFOPutMessages, EncodeToTheirExactBytesAndParseBack) {
  LFOPutConnect connect;
  connect.customerID.fill(0x11);
  connect.agentID.fill(0x22);
  Bytes connectBytes = Hex({0x3E, 0x01, 0, 1, 0, 0, 0, 44});
  connectBytes.insert(connectBytes.end(), 16, 0x11);
  connectBytes.insert(connectBytes.end(), 16, 0x22);
  for (int b : {0, 0, 0, 4}) connectBytes.push_back(static_cast<std::uint8_t>(b));
  EXPECT_EQ(Joined(connect), connectBytes);
  EXPECT_EQ(*LFOPutConnect::from(connectBytes), connect);

  EXPECT_EQ(Joined(LFOPutConnectReplyOK{}), Hex({0x3E, 0x02, 0, 1, 0, 0, 0, 8}));

  LFOPutRequest request;
  request.fileHash = HashOf(0xAB);
  request.streamID = 0x01020304;
  request.flags = 0x05060708;
  request.originalSize = 0x0A0B0C0D;
  request.attemptNumber = 0x0E0F;
  request.fileName = {'a', '/', 'b'};
  Bytes requestBytes = Hex({0x3E, 0x03, 0, 1, 0, 0, 0, 61});
  requestBytes.insert(requestBytes.end(), 32, 0xAB);
  for (int b : std::initializer_list<int>{1,    2,    3,    4, 5, 6, 7, 8,   0x0A, 0x0B, 0x0C,
                                          0x0D, 0x0E, 0x0F, 0, 0, 0, 0, 'a', '/',  'b'}) {
    requestBytes.push_back(static_cast<std::uint8_t>(b));
  }
  EXPECT_EQ(Joined(request), requestBytes);
  EXPECT_EQ(*LFOPutRequest::from(requestBytes), request);
  request.fileName.clear();
  EXPECT_EQ(Joined(request).size(), 58u);
  EXPECT_EQ(LFOPutRequest::from(Joined(request))->fileName, Bytes{});

  LFOPutResponseOK ok;
  ok.uploadID = 0x0102030405060708;
  ok.streamID = 9;
  ok.maxBandwidthKbps = 10;
  ok.flags = 11;
  const Bytes okBytes =
      Hex({0x3E, 0x04, 0, 1, 0, 0, 0, 28, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 9, 0, 0, 0, 10, 0, 0, 0, 11});
  EXPECT_EQ(Joined(ok), okBytes);
  EXPECT_EQ(*LFOPutResponseOK::from(okBytes), ok);

  LFOPutResponseRetry retry;
  retry.streamID = 7;
  retry.uploadDelaySec = 300;
  const Bytes retryBytes = Hex({0x3E, 0x05, 0, 1, 0, 0, 0, 16, 0, 0, 0, 7, 0, 0, 0x01, 0x2C});
  EXPECT_EQ(Joined(retry), retryBytes);
  EXPECT_EQ(*LFOPutResponseRetry::from(retryBytes), retry);

  LFOPutResponseUnneeded unneeded;
  unneeded.streamID = 7;
  unneeded.reason = 0xDEADBEEF;
  EXPECT_EQ(Joined(unneeded), Hex({0x3E, 0x06, 0, 1, 0, 0, 0, 16, 0, 0, 0, 7, 0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(*LFOPutResponseUnneeded::from(Joined(unneeded)), unneeded);

  LFOPutPayloadResponse response;
  response.streamID = 8;
  response.reason = 1;
  Bytes withExtra = Joined(response);
  EXPECT_EQ(withExtra, Hex({0x3E, 0x08, 0, 1, 0, 0, 0, 16, 0, 0, 0, 8, 0, 0, 0, 1}));
  withExtra.push_back(0x99);  // extra bytes after the fields are ignored
  EXPECT_EQ(*LFOPutPayloadResponse::from(withExtra), response);
}

TEST(LFOPutMessages, ShortBuffersAndABadConnectReplyAreRefused) {
  const Bytes seven(7, 0);
  const auto shortRecord = LFOPutResponseOK::from(seven);
  ASSERT_FALSE(shortRecord);
  ASSERT_TRUE(std::holds_alternative<Data::Error>(shortRecord.error()));
  EXPECT_EQ(std::get<Data::Error>(shortRecord.error()).typeName, "_lfo_put_response_ok");
  EXPECT_EQ(std::get<Data::Error>(shortRecord.error()).length, 7);

  EXPECT_EQ(ProtoError(LFOPutConnectReplyOK::from(Bytes(9, 0))), CloudProtoError::invalidDataLength(9));
  // Exactly 8 bytes parse, whatever the header says.
  EXPECT_TRUE(LFOPutConnectReplyOK::from(Hex({0x12, 0x34, 0, 9, 0, 0, 1, 0})).has_value());
  EXPECT_FALSE(SHA256Hash::init(Bytes(31, 0)).has_value());
  EXPECT_EQ(SHA256Hash::init(Bytes(40, 5))->hash, HashOf(5).hash);
}

LFOPutPayload Payload(LFOChecksumType type, Bytes payload) {
  const auto size = static_cast<std::uint32_t>(payload.size());
  auto message = LFOPutPayload::init(0x0102030405060708, 3, 4, type, size,
                                     OneChunk(std::make_shared<const Bytes>(std::move(payload))));
  EXPECT_TRUE(message.has_value());
  return std::move(*message);
}

TEST(LFOPutPayloadMessage, CarriesItsDigestAfterThePayload) {
  const Bytes abc = {'a', 'b', 'c'};
  const Bytes crcWire = Payload(LFOChecksumType::crc32, abc).allNetworkData();
  const Bytes expected = Hex({0x3E, 0x07, 0, 1, 0, 0, 0, 36, 1, 2, 3, 4,   5,   6,   7,    8,    0,    0,
                              0,    3,    0, 0, 0, 4, 0, 0,  0, 3, 1, 'a', 'b', 'c', 0xC2, 0x41, 0x24, 0x35});
  EXPECT_EQ(crcWire, expected);
  auto parsed = LFOPutPayload::from(crcWire);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->payloadSize, 3u);
  EXPECT_EQ(parsed->messageSize, 36u);
  EXPECT_EQ(parsed->allNetworkData(), crcWire);

  const Bytes noneWire = Payload(LFOChecksumType::none, abc).allNetworkData();
  EXPECT_EQ(noneWire.size(), 32u);
  EXPECT_TRUE(LFOPutPayload::from(noneWire).has_value());

  const Bytes shaWire = Payload(LFOChecksumType::sha256, abc).allNetworkData();
  EXPECT_EQ(shaWire.size(), 29u + 3 + 32);
  EXPECT_EQ(Bytes(shaWire.end() - 32, shaWire.end()),
            Hex({0xBA, 0x78, 0x16, 0xBF, 0x8F, 0x01, 0xCF, 0xEA, 0x41, 0x41, 0x40, 0xDE, 0x5D, 0xAE, 0x22, 0x23,
                 0xB0, 0x03, 0x61, 0xA3, 0x96, 0x17, 0x7A, 0x9C, 0xB4, 0x10, 0xFF, 0x61, 0xF2, 0x00, 0x15, 0xAD}));
  EXPECT_TRUE(LFOPutPayload::from(shaWire).has_value());
}

TEST(LFOPutPayloadMessage, RefusesWrongDigestsSizesAndChecksumTypes) {
  const Bytes wire = Payload(LFOChecksumType::crc32, {'a', 'b', 'c'}).allNetworkData();
  const Bytes digest(wire.end() - 4, wire.end());

  Bytes oneShort(wire.begin(), wire.end() - 1);
  EXPECT_EQ(ProtoError(LFOPutPayload::from(oneShort)),
            CloudProtoError::invalidChecksum(Bytes(digest.begin(), digest.end() - 1), digest));
  Bytes oneLong = wire;
  oneLong.push_back(0);
  Bytes advertised = digest;
  advertised.push_back(0);
  EXPECT_EQ(ProtoError(LFOPutPayload::from(oneLong)), CloudProtoError::invalidChecksum(advertised, digest));

  Bytes typeThree = wire;
  typeThree[28] = 3;
  EXPECT_EQ(ProtoError(LFOPutPayload::from(typeThree)), CloudProtoError::invalidChecksumType(3));

  Bytes sizePastEnd = wire;
  sizePastEnd[27] = 200;
  EXPECT_EQ(ProtoError(LFOPutPayload::from(sizePastEnd)), CloudProtoError::invalidPayloadSize(200));

  const auto tooLarge = LFOPutPayload::init(1, 1, 0, LFOChecksumType::sha256, 0xFFFFFFF0, OneChunk(nullptr));
  ASSERT_FALSE(tooLarge.has_value());
  EXPECT_EQ(tooLarge.error(), CloudProtoError::invalidDataLength(29 + 0xFFFFFFF0ll + 32));
  EXPECT_TRUE(LFOPutPayload::init(1, 1, 0, LFOChecksumType::none, 0xFFFFFFFF - 29, OneChunk(nullptr)).has_value());
}

TEST(LFOUploadExtendedStatusTable, KnowsExactlyTheListedCodes) {
  int listed = 0;
  for (int raw = 0; raw <= 0xFFFF; ++raw) {
    if (LFOUploadExtendedStatusFromRaw(static_cast<std::uint16_t>(raw))) ++listed;
  }
  EXPECT_EQ(listed, 52);
  EXPECT_EQ(LFOUploadExtendedStatusFromRaw(0x58), LFOUploadExtendedStatus::putPayloadSendChecksumError);
  EXPECT_EQ(LFOUploadExtendedStatusFromRaw(0x2A), LFOUploadExtendedStatus::receiveTermination);
  for (int raw : {0x03, 0x0F, 0x1A, 0x2B, 0x35, 0x4E, 0x4F, 0x59, 0x100}) {
    EXPECT_FALSE(LFOUploadExtendedStatusFromRaw(static_cast<std::uint16_t>(raw))) << raw;
  }
}

}  // namespace
