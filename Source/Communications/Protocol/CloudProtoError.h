#pragma once
// Parse errors of the cloud protocol and of the large-file messages that share its header.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "Source/Communications/Protocol/WireRecord.h"

namespace Communications {

struct CloudProtoError {
  enum class Case : std::uint8_t {
    invalidDataLength,       // value: the length given (signed)
    invalidMagic,            // value: the 16-bit magic
    invalidVersion,          // value: the 16-bit version
    invalidEstablishedType,  // value: the type byte
    invalidEventType,        // value: the 32-bit event type
    invalidPayloadSize,      // value: the 32-bit size
    invalidChecksumType,     // value: the checksum type byte
    invalidChecksum,         // advertised, computed
  };

  Case kind = Case::invalidDataLength;
  std::int64_t value = 0;
  Bytes advertised;
  Bytes computed;

  static CloudProtoError invalidDataLength(std::int64_t length) { return {Case::invalidDataLength, length, {}, {}}; }
  static CloudProtoError invalidMagic(std::uint16_t magic) { return {Case::invalidMagic, magic, {}, {}}; }
  static CloudProtoError invalidVersion(std::uint16_t version) { return {Case::invalidVersion, version, {}, {}}; }
  static CloudProtoError invalidEstablishedType(std::uint8_t type) {
    return {Case::invalidEstablishedType, type, {}, {}};
  }
  static CloudProtoError invalidEventType(std::uint32_t type) { return {Case::invalidEventType, type, {}, {}}; }
  static CloudProtoError invalidPayloadSize(std::uint32_t size) { return {Case::invalidPayloadSize, size, {}, {}}; }
  static CloudProtoError invalidChecksumType(std::uint8_t type) { return {Case::invalidChecksumType, type, {}, {}}; }
  static CloudProtoError invalidChecksum(Bytes advertised, Bytes computed) {
    return {Case::invalidChecksum, 0, std::move(advertised), std::move(computed)};
  }

  friend bool operator==(const CloudProtoError&, const CloudProtoError&) = default;
};

// What a message parser can fail with: the short-buffer read of its fixed record, or a protocol error.
using MessageParseError = std::variant<DataError, CloudProtoError>;

std::string Describe(const CloudProtoError& error);
std::string Describe(const MessageParseError& error);

}  // namespace Communications
