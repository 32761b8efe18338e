#include "Source/Actors/LFO/Protocol/LFOGetMessages.h"

#include <cstring>

#include "Source/utils/BigEndian.h"

namespace LFO {

namespace {

void WriteHeader(std::uint8_t* out, CloudProtoMagic magic, std::size_t size) {
  Communications::CloudProtoCommon{magic, 1, static_cast<std::uint32_t>(size)}.Write(out);
}

// The fixed record of T, and the buffer's length checked against the header's message_size.
template <class T>
std::expected<typename T::Record, MessageParseError> FixedPart(ByteView networkData) {
  auto record = Data::value<typename T::Record>(networkData);
  if (!record) return std::unexpected(record.error());
  if (Data::LoadBe32(record->data() + 4) != networkData.size()) {
    return std::unexpected(
        Communications::CloudProtoError::invalidDataLength(static_cast<std::int64_t>(networkData.size())));
  }
  return *record;
}

template <class T>
bool SameAs(const T& self, const CloudProtoMessage& other) {
  const T* typed = other.As<T>();
  return typed != nullptr && *typed == self;
}

}  // namespace

NetworkData LFOGetRequest::networkData() const {
  NetworkData data;
  std::uint8_t* p = data.AppendInline(kFixedSize);
  WriteHeader(p, kMagic, kFixedSize + path.size());
  std::memcpy(p + 8, agentId.data(), 16);
  Data::StoreBe32(p + 24, offset);
  data.AppendView(path);
  return data;
}

std::expected<LFOGetRequest, MessageParseError> LFOGetRequest::from(ByteView networkData) {
  auto record = FixedPart<LFOGetRequest>(networkData);
  if (!record) return std::unexpected(record.error());
  LFOGetRequest message;
  std::memcpy(message.agentId.data(), record->data() + 8, 16);
  message.offset = Data::LoadBe32(record->data() + 24);
  message.path.assign(networkData.begin() + kFixedSize, networkData.end());
  return message;
}

bool LFOGetRequest::Equals(const CloudProtoMessage& other) const { return SameAs(*this, other); }

std::string LFOGetRequest::Description() const {
  return "LFOGetRequest(offset " + std::to_string(offset) + ", path " + std::string(path.begin(), path.end()) + ")";
}

NetworkData LFOGetOK::networkData() const {
  NetworkData out;
  std::uint8_t* p = out.AppendInline(kFixedSize);
  WriteHeader(p, kMagic, kFixedSize + data.size());
  Data::StoreBe32(p + 8, offset);
  out.AppendView(data);
  return out;
}

std::expected<LFOGetOK, MessageParseError> LFOGetOK::from(ByteView networkData) {
  auto record = FixedPart<LFOGetOK>(networkData);
  if (!record) return std::unexpected(record.error());
  LFOGetOK message;
  message.offset = Data::LoadBe32(record->data() + 8);
  message.data.assign(networkData.begin() + kFixedSize, networkData.end());
  return message;
}

bool LFOGetOK::Equals(const CloudProtoMessage& other) const { return SameAs(*this, other); }

std::string LFOGetOK::Description() const {
  return "LFOGetOK(offset " + std::to_string(offset) + ", " + std::to_string(data.size()) + " bytes)";
}

NetworkData LFOGetFailure::networkData() const {
  NetworkData data;
  std::uint8_t* p = data.AppendInline(kFixedSize);
  WriteHeader(p, kMagic, kFixedSize + errorMessage.size());
  Data::StoreBe16(p + 8, errorCode);
  std::memset(p + 10, 0, 6);
  data.AppendView(errorMessage);
  return data;
}

std::expected<LFOGetFailure, MessageParseError> LFOGetFailure::from(ByteView networkData) {
  auto record = FixedPart<LFOGetFailure>(networkData);
  if (!record) return std::unexpected(record.error());
  LFOGetFailure message;
  message.errorCode = Data::LoadBe16(record->data() + 8);
  message.errorMessage.assign(networkData.begin() + kFixedSize, networkData.end());
  return message;
}

bool LFOGetFailure::Equals(const CloudProtoMessage& other) const { return SameAs(*this, other); }

std::string LFOGetFailure::Description() const {
  return "LFOGetFailure(code " + std::to_string(errorCode) + ", " +
         std::string(errorMessage.begin(), errorMessage.end()) + ")";
}

}  // namespace LFO
