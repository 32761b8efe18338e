#pragma once
// The four messages of the cloud session: connect (sensor to cloud), established (the cloud's answer),
// event (both ways) and event acknowledgement (both ways).

#include <cstdint>
#include <expected>

#include "NtCompat/Guid.h"
#include "Source/Communications/Protocol/CloudProtoMessage.h"

namespace Communications {

class CloudProtoConnectV2 final : public CloudProtoMessage {
 public:
  static constexpr CloudProtoMagic kMagic = CloudProtoMagic::connectV2;
  static constexpr CloudProtoMessageVersion kVersion = 2;
  static constexpr std::size_t kSize = 80;
  static constexpr const char* kRecordName = "_cloudproto_connect_v2";

  UuidBytes customerID{};
  UuidBytes hardwareID{};
  UuidBytes agentID{};  // all zero while the sensor has none
  UuidBytes bootID{};
  std::uint64_t opaqueValue = 0;

  CloudProtoMagic magic() const override { return kMagic; }
  NetworkData networkData() const override;
  static std::expected<CloudProtoConnectV2, MessageParseError> from(ByteView networkData);
  bool Equals(const CloudProtoMessage& other) const override;
  std::string Description() const override;
  friend bool operator==(const CloudProtoConnectV2& a, const CloudProtoConnectV2& b) {
    return a.customerID == b.customerID && a.hardwareID == b.hardwareID && a.agentID == b.agentID &&
           a.bootID == b.bootID && a.opaqueValue == b.opaqueValue;
  }
};

enum class CloudProtoEstablishedType : std::uint8_t {
  keepAgentID = 1,  // the sensor keeps its agent id
  newAgentID = 2,   // the cloud assigns the agent id carried in the message
};

class CloudProtoEstablished final : public CloudProtoMessage {
 public:
  static constexpr CloudProtoMagic kMagic = CloudProtoMagic::established;
  static constexpr std::size_t kSize = 25;
  static constexpr const char* kRecordName = "_cloudproto_established";

  CloudProtoEstablishedType type = CloudProtoEstablishedType::keepAgentID;
  UuidBytes agentID{};

  CloudProtoMagic magic() const override { return kMagic; }
  NetworkData networkData() const override;
  static std::expected<CloudProtoEstablished, MessageParseError> from(ByteView networkData);
  bool Equals(const CloudProtoMessage& other) const override;
  std::string Description() const override;
  friend bool operator==(const CloudProtoEstablished& a, const CloudProtoEstablished& b) {
    return a.type == b.type && a.agentID == b.agentID;
  }
};

class CloudProtoEvent final : public CloudProtoMessage {
 public:
  static constexpr CloudProtoMagic kMagic = CloudProtoMagic::event;
  static constexpr std::size_t kFixedSize = 20;
  static constexpr const char* kRecordName = "_cloudproto_event";
  // The largest packaged event, the most an Event carries.
  static constexpr std::size_t kMaxEventData = 65536;

  std::uint64_t txID = 0;
  std::uint32_t eventType = 0;  // 32-bit event type id
  Bytes eventData;

  CloudProtoMagic magic() const override { return kMagic; }
  std::size_t variableLength() const override { return eventData.size(); }
  // Two pieces: the 20-byte fixed part, then a view of eventData.
  NetworkData networkData() const override;
  static std::expected<CloudProtoEvent, MessageParseError> from(ByteView networkData);
  bool Equals(const CloudProtoMessage& other) const override;
  std::string Description() const override;
  friend bool operator==(const CloudProtoEvent& a, const CloudProtoEvent& b) {
    return a.txID == b.txID && a.eventType == b.eventType && a.eventData == b.eventData;
  }
};

class CloudProtoEventAck final : public CloudProtoMessage {
 public:
  static constexpr CloudProtoMagic kMagic = CloudProtoMagic::eventAck;
  static constexpr std::size_t kSize = 16;
  static constexpr const char* kRecordName = "_cloudproto_eventack";

  std::uint64_t txID = 0;

  CloudProtoMagic magic() const override { return kMagic; }
  NetworkData networkData() const override;
  static std::expected<CloudProtoEventAck, MessageParseError> from(ByteView networkData);
  bool Equals(const CloudProtoMessage& other) const override;
  std::string Description() const override;
  friend bool operator==(const CloudProtoEventAck& a, const CloudProtoEventAck& b) { return a.txID == b.txID; }
};

}  // namespace Communications
