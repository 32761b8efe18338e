#include "Source/Communications/Protocol/CloudProtoError.h"

#include <cstdio>

namespace Communications {

namespace {
std::string Hex(const Bytes& bytes) {
  std::string text;
  char digits[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02X", b);
    text += digits;
  }
  return text;
}
}  // namespace

std::string Describe(const DataError& error) {
  return "valueTypeLargerThanBuffer(" + error.typeName + ", " + std::to_string(error.length) + ")";
}

std::string Describe(const CloudProtoError& error) {
  const std::string value = std::to_string(error.value);
  switch (error.kind) {
    case CloudProtoError::Case::invalidDataLength:
      return "invalidDataLength(" + value + ")";
    case CloudProtoError::Case::invalidMagic:
      return "invalidMagic(" + value + ")";
    case CloudProtoError::Case::invalidVersion:
      return "invalidVersion(" + value + ")";
    case CloudProtoError::Case::invalidEstablishedType:
      return "invalidEstablishedType(" + value + ")";
    case CloudProtoError::Case::invalidEventType:
      return "invalidEventType(" + value + ")";
    case CloudProtoError::Case::invalidPayloadSize:
      return "invalidPayloadSize(" + value + ")";
    case CloudProtoError::Case::invalidChecksumType:
      return "invalidChecksumType(" + value + ")";
    case CloudProtoError::Case::invalidChecksum:
      return "invalidChecksum(advertised: " + Hex(error.advertised) + ", computed: " + Hex(error.computed) + ")";
  }
  return "CloudProtoError";
}

std::string Describe(const MessageParseError& error) {
  return std::visit([](const auto& e) { return Describe(e); }, error);
}

}  // namespace Communications
