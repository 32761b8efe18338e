#pragma once
// The eight messages of the large-file put protocol (magics 0x3E01-0x3E08), the checksum types, the
// file hash and the upload's extended status codes. Integers are big-endian on the wire, except the
// CRC-32 digest, which goes least significant byte first.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "NtCompat/Guid.h"
#include "Source/Actors/LFO/Digests/ChunkedData.h"
#include "Source/Actors/LFO/Digests/Digester.h"
#include "Source/Communications/Protocol/CloudProtoMessage.h"

namespace LFO {

using Communications::ByteView;
using Communications::CloudProtoError;
using Communications::CloudProtoMagic;
using Communications::CloudProtoMessage;
using Communications::MessageParseError;
using Communications::NetworkData;

enum class LFOChecksumType : std::uint8_t { none = 0, crc32 = 1, sha256 = 2 };

// Digest bytes of each checksum type, indexed by its raw value.
std::size_t DigestLength(LFOChecksumType type);
std::unique_ptr<Digester> make(LFOChecksumType type);

struct SHA256Hash {
  std::array<std::uint8_t, 32> hash{};
  Bytes data() const { return Bytes(hash.begin(), hash.end()); }
  // The first 32 bytes; a shorter buffer is the byte-reading error.
  static std::expected<SHA256Hash, Data::Error> init(ByteView data);
  friend bool operator==(const SHA256Hash&, const SHA256Hash&) = default;
};

// Raw flag words of an upload request, carried unchanged.
struct LFOUploadFlags {
  std::uint32_t rawValue = 0;
  friend bool operator==(const LFOUploadFlags&, const LFOUploadFlags&) = default;
};

enum class LFOUploadExtendedStatus : std::uint16_t {
  success = 0x00,
  waitReceiveError = 0x01,
  receiveTimeout = 0x02,
  newConnectSocketCreateError = 0x10,
  newConnectInitConnectMsgError = 0x11,
  newConnectEndpointCreateError = 0x12,
  newConnectGetEndpointError = 0x13,
  newConnectConnectError = 0x14,
  newConnectSendError = 0x15,
  newConnectReceiveError = 0x16,
  newConnectReceiveTimeout = 0x17,
  newConnectResponseSizeInvalid = 0x18,
  newConnectResponseMagicInvalid = 0x19,
  receiveError = 0x20,
  receiveDataSizeTooSmall = 0x21,
  receiveDataSizeInvalid = 0x22,
  receiveMagicInvalid = 0x23,
  receiveVersionInvalid = 0x24,
  receiveStreamIdUnknown = 0x25,
  receiveItemStateInvalid = 0x26,
  receivePayloadReasonError = 0x27,
  receiveUploadFlagsError = 0x28,
  receivePartialMessage = 0x29,
  receiveTermination = 0x2A,
  requestStateInvalid = 0x30,
  requestTooManyRetries = 0x31,
  unimplemented = 0x32,
  filePathExcluded = 0x33,
  requestFileAlreadyUploaded = 0x34,
  putRequestFileOpenError = 0x40,
  putRequestHashError = 0x41,
  putRequestFileSizeError = 0x42,
  putRequestFileSizeTooLarge = 0x43,
  putRequestFileNameTooLong = 0x44,
  putRequestMessageAllocError = 0x45,
  putRequestUtf8EncodeError = 0x46,
  putRequestSocketSendError = 0x47,
  putRequestGetQuarantinedFilesError = 0x48,
  putRequestCouldNotFindQuarantinedFile = 0x49,
  putRequestFileOpenQuarantineError = 0x4A,
  putRequestQuarantineDecodeMetadataError = 0x4B,
  putRequestQuarantineFileNotFoundError = 0x4C,
  putRequestQuarantineFileStringDuplicateError = 0x4D,
  putPayloadFileOpenError = 0x50,
  putPayloadFileSizeError = 0x51,
  putPayloadFileSizeInvalid = 0x52,
  putPayloadDataAllocError = 0x53,
  putPayloadFileSizeTooLarge = 0x54,
  putPayloadSendHdrError = 0x55,
  putPayloadSendReadFileError = 0x56,
  putPayloadSendSendDataError = 0x57,
  putPayloadSendChecksumError = 0x58,
};

// The case of `rawValue`, none for a value outside the table.
std::optional<LFOUploadExtendedStatus> LFOUploadExtendedStatusFromRaw(std::uint16_t rawValue);

class LFOPutConnect final : public CloudProtoMessage {
 public:
  static constexpr CloudProtoMagic kMagic = CloudProtoMagic::lfoPutConnect;
  static constexpr std::size_t kSize = 44;
  using Record = Communications::WireRecord<kSize, "_lfo_put_connect">;

  UuidBytes customerID{};
  UuidBytes agentID{};
  std::uint32_t platformID = 4;

  CloudProtoMagic magic() const override { return kMagic; }
  NetworkData networkData() const override;
  static std::expected<LFOPutConnect, MessageParseError> from(ByteView networkData);
  bool Equals(const CloudProtoMessage& other) const override;
  std::string Description() const override;
  friend bool operator==(const LFOPutConnect& a, const LFOPutConnect& b) {
    return a.customerID == b.customerID && a.agentID == b.agentID && a.platformID == b.platformID;
  }
};

class LFOPutConnectReplyOK final : public CloudProtoMessage {
 public:
  static constexpr CloudProtoMagic kMagic = CloudProtoMagic::lfoPutConnectReplyOK;
  static constexpr std::size_t kSize = 8;
  using Record = Communications::WireRecord<kSize, "_lfo_put_connect_response">;

  CloudProtoMagic magic() const override { return kMagic; }
  NetworkData networkData() const override;
  // Exactly 8 bytes, whatever the header says; any other length is invalidDataLength.
  static std::expected<LFOPutConnectReplyOK, MessageParseError> from(ByteView networkData);
  bool Equals(const CloudProtoMessage& other) const override;
  std::string Description() const override { return "LFOPutConnectReplyOK"; }
  friend bool operator==(const LFOPutConnectReplyOK&, const LFOPutConnectReplyOK&) { return true; }
};

class LFOPutRequest final : public CloudProtoMessage {
 public:
  static constexpr CloudProtoMagic kMagic = CloudProtoMagic::lfoPutRequest;
  static constexpr std::size_t kFixedSize = 58;
  using Record = Communications::WireRecord<kFixedSize, "_lfo_put_request">;

  SHA256Hash fileHash;
  std::uint32_t streamID = 0;
  std::uint32_t flags = 0;
  std::uint32_t originalSize = 0;
  std::uint16_t attemptNumber = 0;
  Bytes fileName;

  CloudProtoMagic magic() const override { return kMagic; }
  std::size_t variableLength() const override { return fileName.size(); }
  NetworkData networkData() const override;
  static std::expected<LFOPutRequest, MessageParseError> from(ByteView networkData);
  bool Equals(const CloudProtoMessage& other) const override;
  std::string Description() const override;
  friend bool operator==(const LFOPutRequest& a, const LFOPutRequest& b) {
    return a.fileHash == b.fileHash && a.streamID == b.streamID && a.flags == b.flags &&
           a.originalSize == b.originalSize && a.attemptNumber == b.attemptNumber && a.fileName == b.fileName;
  }
};

class LFOPutResponseOK final : public CloudProtoMessage {
 public:
  static constexpr CloudProtoMagic kMagic = CloudProtoMagic::lfoPutResponseOK;
  static constexpr std::size_t kSize = 28;
  using Record = Communications::WireRecord<kSize, "_lfo_put_response_ok">;

  std::uint64_t uploadID = 0;
  std::uint32_t streamID = 0;
  std::uint32_t maxBandwidthKbps = 0;
  std::uint32_t flags = 0;

  CloudProtoMagic magic() const override { return kMagic; }
  NetworkData networkData() const override;
  static std::expected<LFOPutResponseOK, MessageParseError> from(ByteView networkData);
  bool Equals(const CloudProtoMessage& other) const override;
  std::string Description() const override;
  friend bool operator==(const LFOPutResponseOK& a, const LFOPutResponseOK& b) {
    return a.uploadID == b.uploadID && a.streamID == b.streamID && a.maxBandwidthKbps == b.maxBandwidthKbps &&
           a.flags == b.flags;
  }
};

// The three 16-byte answers that carry a stream id and one more word.
template <CloudProtoMagic Magic, Communications::RecordName Name>
class LFOPutStreamWordMessage : public CloudProtoMessage {
 public:
  static constexpr CloudProtoMagic kMagic = Magic;
  static constexpr std::size_t kSize = 16;
  using Record = Communications::WireRecord<kSize, Name>;

  std::uint32_t streamID = 0;

  CloudProtoMagic magic() const override { return kMagic; }

 protected:
  NetworkData Encode(std::uint32_t word) const;
  static std::expected<std::pair<std::uint32_t, std::uint32_t>, MessageParseError> Decode(ByteView networkData);
};

class LFOPutResponseRetry final
    : public LFOPutStreamWordMessage<CloudProtoMagic::lfoPutResponseRetry, "_lfo_put_response_retry"> {
 public:
  std::uint32_t uploadDelaySec = 0;
  NetworkData networkData() const override { return Encode(uploadDelaySec); }
  static std::expected<LFOPutResponseRetry, MessageParseError> from(ByteView networkData);
  bool Equals(const CloudProtoMessage& other) const override;
  std::string Description() const override;
  friend bool operator==(const LFOPutResponseRetry& a, const LFOPutResponseRetry& b) {
    return a.streamID == b.streamID && a.uploadDelaySec == b.uploadDelaySec;
  }
};

class LFOPutResponseUnneeded final
    : public LFOPutStreamWordMessage<CloudProtoMagic::lfoPutResponseUnneeded, "_lfo_put_response_unneeded"> {
 public:
  std::uint32_t reason = 0;
  NetworkData networkData() const override { return Encode(reason); }
  static std::expected<LFOPutResponseUnneeded, MessageParseError> from(ByteView networkData);
  bool Equals(const CloudProtoMessage& other) const override;
  std::string Description() const override;
  friend bool operator==(const LFOPutResponseUnneeded& a, const LFOPutResponseUnneeded& b) {
    return a.streamID == b.streamID && a.reason == b.reason;
  }
};

class LFOPutPayloadResponse final
    : public LFOPutStreamWordMessage<CloudProtoMagic::lfoPutPayloadResponse, "_lfo_put_payload_response"> {
 public:
  std::uint32_t reason = 0;
  NetworkData networkData() const override { return Encode(reason); }
  static std::expected<LFOPutPayloadResponse, MessageParseError> from(ByteView networkData);
  bool Equals(const CloudProtoMessage& other) const override;
  std::string Description() const override;
  friend bool operator==(const LFOPutPayloadResponse& a, const LFOPutPayloadResponse& b) {
    return a.streamID == b.streamID && a.reason == b.reason;
  }
};

// The payload message: fixed part, the payload's chunks as they are pulled, then the digest. Sending
// goes through MessagePieces (PieceStream.h), which reads the payload lazily; networkData() holds the
// whole payload in memory and is meant for small payloads (a parsed message holds its payload anyway).
// It encodes through the same pieces: a payload that cannot be read, or is not its announced size,
// gives no bytes at all (logged), never a header followed by fewer or other bytes than it announces.
class LFOPutPayload final : public CloudProtoMessage {
 public:
  static constexpr CloudProtoMagic kMagic = CloudProtoMagic::lfoPutPayload;
  static constexpr std::size_t kFixedSize = 29;
  using Record = Communications::WireRecord<kFixedSize, "_lfo_put_payload">;

  // invalidDataLength with the sum when 29 + payloadSize + digest length reaches 2^32.
  static std::expected<LFOPutPayload, CloudProtoError> init(std::uint64_t uploadID, std::uint32_t streamID,
                                                            std::uint32_t flags, LFOChecksumType checksumType,
                                                            std::uint32_t payloadSize, ChunkSequence payload);

  std::uint64_t uploadID = 0;
  std::uint32_t streamID = 0;
  std::uint32_t flags = 0;
  LFOChecksumType checksumType = LFOChecksumType::none;
  std::uint32_t payloadSize = 0;
  ChunkSequence payload;
  std::uint32_t messageSize = 0;

  CloudProtoMagic magic() const override { return kMagic; }
  std::size_t variableLength() const override { return messageSize - kFixedSize; }
  NetworkData networkData() const override;
  static std::expected<LFOPutPayload, MessageParseError> from(ByteView networkData);
  // Payload messages have no equality: a message equals only itself.
  bool Equals(const CloudProtoMessage& other) const override { return &other == this; }
  std::string Description() const override;

  // The fixed part with the message's header.
  void WriteFixed(std::uint8_t* out) const;

 private:
  LFOPutPayload() = default;
  // networkData()'s payload and digest, read once and shared by the copies of the message.
  struct Materialized {
    std::mutex lock;
    std::optional<Bytes> bytes;
  };
  std::shared_ptr<Materialized> materialized_ = std::make_shared<Materialized>();
};

}  // namespace LFO
