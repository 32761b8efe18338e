#include "Source/Actors/LFO/Protocol/LFOPutMessages.h"

#include <cstdio>
#include <cstring>

#include "CoreUtils/Log.h"
#include "Source/Actors/LFO/Protocol/PieceStream.h"
#include "Source/utils/BigEndian.h"

namespace LFO {

namespace {

void WriteHeader(std::uint8_t* out, CloudProtoMagic magic, std::size_t size) {
  Communications::CloudProtoCommon{magic, 1, static_cast<std::uint32_t>(size)}.Write(out);
}

UuidBytes ReadUuid(const std::uint8_t* in) {
  UuidBytes uuid;
  std::memcpy(uuid.data(), in, uuid.size());
  return uuid;
}

template <class T>
bool SameAs(const T& self, const CloudProtoMessage& other) {
  const T* typed = other.As<T>();
  return typed != nullptr && *typed == self;
}

std::string Hex32(std::uint32_t value) {
  char text[12];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

}  // namespace

std::size_t DigestLength(LFOChecksumType type) {
  static constexpr std::size_t kLengths[] = {0, 4, 32};
  const auto raw = static_cast<std::size_t>(type);
  return raw < std::size(kLengths) ? kLengths[raw] : 0;
}

std::unique_ptr<Digester> make(LFOChecksumType type) {
  switch (type) {
    case LFOChecksumType::crc32:
      return std::make_unique<CRC32>();
    case LFOChecksumType::sha256:
      return std::make_unique<SHA256Hasher>();
    case LFOChecksumType::none:
      break;
  }
  return std::make_unique<NoneDigester>();
}

std::expected<SHA256Hash, Data::Error> SHA256Hash::init(ByteView data) {
  auto bytes = Data::value<std::array<std::uint8_t, 32>>(data);
  if (!bytes) return std::unexpected(bytes.error());
  return SHA256Hash{*bytes};
}

std::optional<LFOUploadExtendedStatus> LFOUploadExtendedStatusFromRaw(std::uint16_t raw) {
  const bool listed = raw <= 0x02 || (raw >= 0x10 && raw <= 0x19) || (raw >= 0x20 && raw <= 0x2A) ||
                      (raw >= 0x30 && raw <= 0x34) || (raw >= 0x40 && raw <= 0x4D) || (raw >= 0x50 && raw <= 0x58);
  if (!listed) return std::nullopt;
  return static_cast<LFOUploadExtendedStatus>(raw);
}

// --- connect

NetworkData LFOPutConnect::networkData() const {
  NetworkData data;
  std::uint8_t* p = data.AppendInline(kSize);
  WriteHeader(p, kMagic, kSize);
  std::memcpy(p + 8, customerID.data(), 16);
  std::memcpy(p + 24, agentID.data(), 16);
  Data::StoreBe32(p + 40, platformID);
  return data;
}

std::expected<LFOPutConnect, MessageParseError> LFOPutConnect::from(ByteView networkData) {
  auto record = Data::value<Record>(networkData);
  if (!record) return std::unexpected(record.error());
  const std::uint8_t* p = record->data();
  LFOPutConnect message;
  message.customerID = ReadUuid(p + 8);
  message.agentID = ReadUuid(p + 24);
  message.platformID = Data::LoadBe32(p + 40);
  return message;
}

bool LFOPutConnect::Equals(const CloudProtoMessage& other) const { return SameAs(*this, other); }

std::string LFOPutConnect::Description() const { return "LFOPutConnect(platform " + std::to_string(platformID) + ")"; }

NetworkData LFOPutConnectReplyOK::networkData() const {
  NetworkData data;
  WriteHeader(data.AppendInline(kSize), kMagic, kSize);
  return data;
}

std::expected<LFOPutConnectReplyOK, MessageParseError> LFOPutConnectReplyOK::from(ByteView networkData) {
  auto record = Data::value<Record>(networkData);
  if (!record) return std::unexpected(record.error());
  if (networkData.size() != kSize) {
    return std::unexpected(CloudProtoError::invalidDataLength(static_cast<std::int64_t>(networkData.size())));
  }
  return LFOPutConnectReplyOK{};
}

bool LFOPutConnectReplyOK::Equals(const CloudProtoMessage& other) const { return SameAs(*this, other); }

// --- request

NetworkData LFOPutRequest::networkData() const {
  NetworkData data;
  std::uint8_t* p = data.AppendInline(kFixedSize);
  WriteHeader(p, kMagic, kFixedSize + fileName.size());
  std::memcpy(p + 8, fileHash.hash.data(), 32);
  Data::StoreBe32(p + 40, streamID);
  Data::StoreBe32(p + 44, flags);
  Data::StoreBe32(p + 48, originalSize);
  Data::StoreBe16(p + 52, attemptNumber);
  std::memset(p + 54, 0, 4);
  data.AppendView(fileName);
  return data;
}

std::expected<LFOPutRequest, MessageParseError> LFOPutRequest::from(ByteView networkData) {
  auto record = Data::value<Record>(networkData);
  if (!record) return std::unexpected(record.error());
  const std::uint8_t* p = record->data();
  auto hash = SHA256Hash::init(ByteView(p + 8, 32));
  if (!hash) return std::unexpected(hash.error());
  LFOPutRequest message;
  message.fileHash = *hash;
  message.streamID = Data::LoadBe32(p + 40);
  message.flags = Data::LoadBe32(p + 44);
  message.originalSize = Data::LoadBe32(p + 48);
  message.attemptNumber = Data::LoadBe16(p + 52);
  message.fileName.assign(networkData.begin() + kFixedSize, networkData.end());
  return message;
}

bool LFOPutRequest::Equals(const CloudProtoMessage& other) const { return SameAs(*this, other); }

std::string LFOPutRequest::Description() const {
  return "LFOPutRequest(stream " + std::to_string(streamID) + ", size " + std::to_string(originalSize) + ", attempt " +
         std::to_string(attemptNumber) + ", name " + std::to_string(fileName.size()) + " bytes)";
}

// --- responses

NetworkData LFOPutResponseOK::networkData() const {
  NetworkData data;
  std::uint8_t* p = data.AppendInline(kSize);
  WriteHeader(p, kMagic, kSize);
  Data::StoreBe64(p + 8, uploadID);
  Data::StoreBe32(p + 16, streamID);
  Data::StoreBe32(p + 20, maxBandwidthKbps);
  Data::StoreBe32(p + 24, flags);
  return data;
}

std::expected<LFOPutResponseOK, MessageParseError> LFOPutResponseOK::from(ByteView networkData) {
  auto record = Data::value<Record>(networkData);
  if (!record) return std::unexpected(record.error());
  const std::uint8_t* p = record->data();
  LFOPutResponseOK message;
  message.uploadID = Data::LoadBe64(p + 8);
  message.streamID = Data::LoadBe32(p + 16);
  message.maxBandwidthKbps = Data::LoadBe32(p + 20);
  message.flags = Data::LoadBe32(p + 24);
  return message;
}

bool LFOPutResponseOK::Equals(const CloudProtoMessage& other) const { return SameAs(*this, other); }

std::string LFOPutResponseOK::Description() const {
  return "LFOPutResponseOK(upload " + std::to_string(uploadID) + ", stream " + std::to_string(streamID) + ")";
}

template <CloudProtoMagic Magic, Communications::RecordName Name>
NetworkData LFOPutStreamWordMessage<Magic, Name>::Encode(std::uint32_t word) const {
  NetworkData data;
  std::uint8_t* p = data.AppendInline(kSize);
  WriteHeader(p, kMagic, kSize);
  Data::StoreBe32(p + 8, streamID);
  Data::StoreBe32(p + 12, word);
  return data;
}

template <CloudProtoMagic Magic, Communications::RecordName Name>
std::expected<std::pair<std::uint32_t, std::uint32_t>, MessageParseError> LFOPutStreamWordMessage<Magic, Name>::Decode(
    ByteView networkData) {
  auto record = Data::value<Record>(networkData);
  if (!record) return std::unexpected(record.error());
  return std::pair{Data::LoadBe32(record->data() + 8), Data::LoadBe32(record->data() + 12)};
}

// The three answers' encoders, instantiated here for the inline networkData() of each.
template class LFOPutStreamWordMessage<CloudProtoMagic::lfoPutResponseRetry, "_lfo_put_response_retry">;
template class LFOPutStreamWordMessage<CloudProtoMagic::lfoPutResponseUnneeded, "_lfo_put_response_unneeded">;
template class LFOPutStreamWordMessage<CloudProtoMagic::lfoPutPayloadResponse, "_lfo_put_payload_response">;

std::expected<LFOPutResponseRetry, MessageParseError> LFOPutResponseRetry::from(ByteView networkData) {
  auto words = Decode(networkData);
  if (!words) return std::unexpected(words.error());
  LFOPutResponseRetry message;
  message.streamID = words->first;
  message.uploadDelaySec = words->second;
  return message;
}

bool LFOPutResponseRetry::Equals(const CloudProtoMessage& other) const { return SameAs(*this, other); }

std::string LFOPutResponseRetry::Description() const {
  return "LFOPutResponseRetry(stream " + std::to_string(streamID) + ", delay " + std::to_string(uploadDelaySec) + " s)";
}

std::expected<LFOPutResponseUnneeded, MessageParseError> LFOPutResponseUnneeded::from(ByteView networkData) {
  auto words = Decode(networkData);
  if (!words) return std::unexpected(words.error());
  LFOPutResponseUnneeded message;
  message.streamID = words->first;
  message.reason = words->second;
  return message;
}

bool LFOPutResponseUnneeded::Equals(const CloudProtoMessage& other) const { return SameAs(*this, other); }

std::string LFOPutResponseUnneeded::Description() const {
  return "LFOPutResponseUnneeded(stream " + std::to_string(streamID) + ", reason " + Hex32(reason) + ")";
}

std::expected<LFOPutPayloadResponse, MessageParseError> LFOPutPayloadResponse::from(ByteView networkData) {
  auto words = Decode(networkData);
  if (!words) return std::unexpected(words.error());
  LFOPutPayloadResponse message;
  message.streamID = words->first;
  message.reason = words->second;
  return message;
}

bool LFOPutPayloadResponse::Equals(const CloudProtoMessage& other) const { return SameAs(*this, other); }

std::string LFOPutPayloadResponse::Description() const {
  return "LFOPutPayloadResponse(stream " + std::to_string(streamID) + ", reason " + Hex32(reason) + ")";
}

// --- payload

std::expected<LFOPutPayload, CloudProtoError> LFOPutPayload::init(std::uint64_t uploadID, std::uint32_t streamID,
                                                                  std::uint32_t flags, LFOChecksumType checksumType,
                                                                  std::uint32_t payloadSize, ChunkSequence payload) {
  const std::uint64_t total = std::uint64_t{kFixedSize} + payloadSize + DigestLength(checksumType);
  if (total > 0xFFFFFFFFull)
    return std::unexpected(CloudProtoError::invalidDataLength(static_cast<std::int64_t>(total)));
  LFOPutPayload message;
  message.uploadID = uploadID;
  message.streamID = streamID;
  message.flags = flags;
  message.checksumType = checksumType;
  message.payloadSize = payloadSize;
  message.payload = std::move(payload);
  message.messageSize = static_cast<std::uint32_t>(total);
  return message;
}

void LFOPutPayload::WriteFixed(std::uint8_t* p) const {
  WriteHeader(p, kMagic, messageSize);
  Data::StoreBe64(p + 8, uploadID);
  Data::StoreBe32(p + 16, streamID);
  Data::StoreBe32(p + 20, flags);
  Data::StoreBe32(p + 24, payloadSize);
  p[28] = static_cast<std::uint8_t>(checksumType);
}

NetworkData LFOPutPayload::networkData() const {
  std::lock_guard lock(materialized_->lock);
  if (!materialized_->bytes) {
    // Through the sender's own pieces, so the payload is held to its announced size and a read error
    // ends it: what cannot be encoded whole is not encoded at all (a header must not announce bytes
    // that do not follow it).
    Bytes bytes;
    auto pieces = MessagePieces(*this);
    for (auto piece = pieces->next();; piece = pieces->next()) {
      if (!piece) {
        Log::error([&] { return "Failed to encode " + Description() + ": " + Describe(piece.error()); });
        bytes.clear();
        break;
      }
      if (!*piece) break;
      bytes.insert(bytes.end(), (*piece)->begin(), (*piece)->end());
    }
    materialized_->bytes = std::move(bytes);
  }
  NetworkData data;
  data.AppendView(*materialized_->bytes);
  return data;
}

std::expected<LFOPutPayload, MessageParseError> LFOPutPayload::from(ByteView networkData) {
  auto record = Data::value<Record>(networkData);
  if (!record) return std::unexpected(record.error());
  const std::uint8_t* p = record->data();
  const ByteView rest = networkData.subspan(kFixedSize);
  const std::uint32_t payloadSize = Data::LoadBe32(p + 24);
  if (payloadSize > rest.size()) return std::unexpected(CloudProtoError::invalidPayloadSize(payloadSize));
  const ByteView payload = rest.first(payloadSize);
  if (p[28] > 2) return std::unexpected(CloudProtoError::invalidChecksumType(p[28]));
  const auto checksumType = static_cast<LFOChecksumType>(p[28]);
  const ByteView advertised = rest.subspan(payloadSize);
  auto digester = make(checksumType);
  digester->update(payload);
  Bytes computed = digester->finalize();
  if (!std::equal(advertised.begin(), advertised.end(), computed.begin(), computed.end())) {
    return std::unexpected(CloudProtoError::invalidChecksum(Bytes(advertised.begin(), advertised.end()), computed));
  }
  auto message = init(Data::LoadBe64(p + 8), Data::LoadBe32(p + 16), Data::LoadBe32(p + 20), checksumType, payloadSize,
                      OneChunk(std::make_shared<const Bytes>(payload.begin(), payload.end())));
  if (!message) return std::unexpected(message.error());
  return std::move(*message);
}

std::string LFOPutPayload::Description() const {
  return "LFOPutPayload(upload " + std::to_string(uploadID) + ", stream " + std::to_string(streamID) + ", " +
         std::to_string(payloadSize) + " bytes)";
}

}  // namespace LFO
