#include "Source/Communications/Protocol/CloudProtoError.h"

#include "Source/utils/Data.h"

namespace Communications {

std::string Describe(const Data::Error& error) { return error.description(); }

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
      return "invalidChecksum(advertised: " + Data::hexString(error.advertised) +
             ", computed: " + Data::hexString(error.computed) + ")";
  }
  return "CloudProtoError";
}

std::string Describe(const MessageParseError& error) {
  return std::visit([](const auto& e) { return Describe(e); }, error);
}

}  // namespace Communications
