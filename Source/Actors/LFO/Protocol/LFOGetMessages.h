#pragma once
// The three messages of the large-file get protocol (magics 0x9F01-0x9F03): a request for a file from
// an offset, and the server's answer with the bytes or with an error. Each parse requires the buffer
// to be exactly the header's message_size.

#include <cstdint>
#include <expected>
#include <string>

#include "NtCompat/Guid.h"
#include "Source/Communications/Protocol/CloudProtoMessage.h"

namespace LFO {

using Communications::Bytes;
using Communications::ByteView;
using Communications::CloudProtoMagic;
using Communications::CloudProtoMessage;
using Communications::MessageParseError;
using Communications::NetworkData;

class LFOGetRequest final : public CloudProtoMessage {
 public:
  static constexpr CloudProtoMagic kMagic = CloudProtoMagic::lfoGetRequest;
  static constexpr std::size_t kFixedSize = 28;
  using Record = Communications::WireRecord<kFixedSize, "_lfo_get_request">;

  UuidBytes agentId{};
  std::uint32_t offset = 0;
  Bytes path;

  CloudProtoMagic magic() const override { return kMagic; }
  std::size_t variableLength() const override { return path.size(); }
  NetworkData networkData() const override;
  static std::expected<LFOGetRequest, MessageParseError> from(ByteView networkData);
  bool Equals(const CloudProtoMessage& other) const override;
  std::string Description() const override;
  friend bool operator==(const LFOGetRequest& a, const LFOGetRequest& b) {
    return a.agentId == b.agentId && a.offset == b.offset && a.path == b.path;
  }
};

class LFOGetOK final : public CloudProtoMessage {
 public:
  static constexpr CloudProtoMagic kMagic = CloudProtoMagic::lfoGetOK;
  static constexpr std::size_t kFixedSize = 12;
  using Record = Communications::WireRecord<kFixedSize, "_lfo_get_ok">;

  std::uint32_t offset = 0;
  Bytes data;

  CloudProtoMagic magic() const override { return kMagic; }
  std::size_t variableLength() const override { return data.size(); }
  NetworkData networkData() const override;
  static std::expected<LFOGetOK, MessageParseError> from(ByteView networkData);
  bool Equals(const CloudProtoMessage& other) const override;
  std::string Description() const override;
  friend bool operator==(const LFOGetOK& a, const LFOGetOK& b) { return a.offset == b.offset && a.data == b.data; }
};

class LFOGetFailure final : public CloudProtoMessage {
 public:
  static constexpr CloudProtoMagic kMagic = CloudProtoMagic::lfoGetFailure;
  static constexpr std::size_t kFixedSize = 16;
  using Record = Communications::WireRecord<kFixedSize, "_lfo_get_failure">;

  std::uint16_t errorCode = 0;
  Bytes errorMessage;

  CloudProtoMagic magic() const override { return kMagic; }
  std::size_t variableLength() const override { return errorMessage.size(); }
  NetworkData networkData() const override;
  static std::expected<LFOGetFailure, MessageParseError> from(ByteView networkData);
  bool Equals(const CloudProtoMessage& other) const override;
  std::string Description() const override;
  friend bool operator==(const LFOGetFailure& a, const LFOGetFailure& b) {
    return a.errorCode == b.errorCode && a.errorMessage == b.errorMessage;
  }
};

}  // namespace LFO
