#include "Source/Communications/Protocol/CloudProtoMessages.h"

#include <cstdio>
#include <cstring>

namespace Communications {

namespace {

void WriteHeader(std::uint8_t* out, CloudProtoMagic magic, CloudProtoMessageVersion version, std::size_t size) {
  CloudProtoCommon{magic, version, static_cast<std::uint32_t>(size)}.Write(out);
}

void WriteUuid(std::uint8_t* out, const UuidBytes& uuid) { std::memcpy(out, uuid.data(), uuid.size()); }

UuidBytes ReadUuid(const std::uint8_t* in) {
  UuidBytes uuid;
  std::memcpy(uuid.data(), in, uuid.size());
  return uuid;
}

std::string UuidText(const UuidBytes& u) {
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", u[0], u[1],
                u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  return text;
}

template <class T>
bool SameAs(const T& self, const CloudProtoMessage& other) {
  const T* typed = other.As<T>();
  return typed != nullptr && *typed == self;
}

}  // namespace

// --- connect

NetworkData CloudProtoConnectV2::networkData() const {
  NetworkData data;
  std::uint8_t* p = data.AppendInline(kSize);
  WriteHeader(p, kMagic, kVersion, kSize);
  WriteUuid(p + 8, customerID);
  WriteUuid(p + 24, hardwareID);
  WriteUuid(p + 40, agentID);
  WriteUuid(p + 56, bootID);
  Data::StoreBe64(p + 72, opaqueValue);
  return data;
}

std::expected<CloudProtoConnectV2, MessageParseError> CloudProtoConnectV2::from(ByteView networkData) {
  auto record = Data::value<Record>(networkData);
  if (!record) return std::unexpected(record.error());
  const std::uint8_t* p = record->data();
  CloudProtoConnectV2 message;
  message.customerID = ReadUuid(p + 8);
  message.hardwareID = ReadUuid(p + 24);
  message.agentID = ReadUuid(p + 40);
  message.bootID = ReadUuid(p + 56);
  message.opaqueValue = Data::LoadBe64(p + 72);
  return message;
}

bool CloudProtoConnectV2::Equals(const CloudProtoMessage& other) const { return SameAs(*this, other); }

std::string CloudProtoConnectV2::Description() const {
  return "ConnectV2(customer " + UuidText(customerID) + ", hardware " + UuidText(hardwareID) + ", agent " +
         UuidText(agentID) + ", boot " + UuidText(bootID) + ", opaque " + std::to_string(opaqueValue) + ")";
}

// --- established

NetworkData CloudProtoEstablished::networkData() const {
  NetworkData data;
  std::uint8_t* p = data.AppendInline(kSize);
  WriteHeader(p, kMagic, 1, kSize);
  p[8] = static_cast<std::uint8_t>(type);
  WriteUuid(p + 9, agentID);
  return data;
}

std::expected<CloudProtoEstablished, MessageParseError> CloudProtoEstablished::from(ByteView networkData) {
  auto record = Data::value<Record>(networkData);
  if (!record) return std::unexpected(record.error());
  const std::uint8_t* p = record->data();
  if (p[8] != 1 && p[8] != 2) return std::unexpected(CloudProtoError::invalidEstablishedType(p[8]));
  CloudProtoEstablished message;
  message.type = static_cast<CloudProtoEstablishedType>(p[8]);
  message.agentID = ReadUuid(p + 9);
  return message;
}

bool CloudProtoEstablished::Equals(const CloudProtoMessage& other) const { return SameAs(*this, other); }

std::string CloudProtoEstablished::Description() const {
  return std::string("Established(") + (type == CloudProtoEstablishedType::newAgentID ? "newAgentID" : "keepAgentID") +
         ", agent " + UuidText(agentID) + ")";
}

// --- event

NetworkData CloudProtoEvent::networkData() const {
  NetworkData data;
  std::uint8_t* p = data.AppendInline(kFixedSize);
  WriteHeader(p, kMagic, 1, kFixedSize + eventData.size());
  Data::StoreBe64(p + 8, txID);
  Data::StoreBe32(p + 16, eventType);
  data.AppendView(eventData);
  return data;
}

std::expected<CloudProtoEvent, MessageParseError> CloudProtoEvent::from(ByteView networkData) {
  auto record = Data::value<Record>(networkData);
  if (!record) return std::unexpected(record.error());
  const std::uint8_t* p = record->data();
  if (Data::LoadBe32(p + 4) != networkData.size()) {
    return std::unexpected(CloudProtoError::invalidDataLength(static_cast<std::int64_t>(networkData.size())));
  }
  CloudProtoEvent message;
  message.txID = Data::LoadBe64(p + 8);
  message.eventType = Data::LoadBe32(p + 16);
  message.eventData.assign(networkData.begin() + kFixedSize, networkData.end());
  return message;
}

bool CloudProtoEvent::Equals(const CloudProtoMessage& other) const { return SameAs(*this, other); }

std::string CloudProtoEvent::Description() const {
  char type[12];
  std::snprintf(type, sizeof type, "0x%08X", eventType);
  return "Event(txID " + std::to_string(txID) + ", type " + type + ", " + std::to_string(eventData.size()) + " bytes)";
}

// --- acknowledgement

NetworkData CloudProtoEventAck::networkData() const {
  NetworkData data;
  std::uint8_t* p = data.AppendInline(kSize);
  WriteHeader(p, kMagic, 1, kSize);
  Data::StoreBe64(p + 8, txID);
  return data;
}

std::expected<CloudProtoEventAck, MessageParseError> CloudProtoEventAck::from(ByteView networkData) {
  auto record = Data::value<Record>(networkData);
  if (!record) return std::unexpected(record.error());
  CloudProtoEventAck message;
  message.txID = Data::LoadBe64(record->data() + 8);
  return message;
}

bool CloudProtoEventAck::Equals(const CloudProtoMessage& other) const { return SameAs(*this, other); }

std::string CloudProtoEventAck::Description() const { return "EventAck(txID " + std::to_string(txID) + ")"; }

}  // namespace Communications
