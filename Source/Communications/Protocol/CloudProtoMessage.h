#pragma once
// The serialisation protocol every message type adopts, and the message base that the receive path
// hands out (a received message is one of the types of the magic table).

#include <expected>
#include <memory>
#include <string>

#include "Source/Communications/Protocol/CloudProtoCommon.h"
#include "Source/Communications/Protocol/CloudProtoError.h"
#include "Source/Communications/Protocol/NetworkData.h"

namespace Communications {

class NetworkSerializable {
 public:
  virtual ~NetworkSerializable() = default;
  // The message as byte pieces in wire order.
  virtual NetworkData networkData() const = 0;
  // The pieces joined into one buffer.
  Bytes allNetworkData() const { return networkData().Joined(); }
};

class CloudProtoMessage : public NetworkSerializable {
 public:
  virtual CloudProtoMagic magic() const = 0;
  // Length of the part after the type's fixed size (0 for fixed-size messages).
  virtual std::size_t variableLength() const { return 0; }
  // The header of a message with a variable part: the type's magic, version 1, fixed size + variable
  // length. The caller keeps the total within 32 bits.
  CloudProtoCommon common() const;
  // Field-by-field equality with another message of the same type.
  virtual bool Equals(const CloudProtoMessage& other) const = 0;
  // A short text for logs.
  virtual std::string Description() const = 0;

  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(this);
  }
};

using MessagePtr = std::unique_ptr<CloudProtoMessage>;
using MessageParseResult = std::expected<MessagePtr, MessageParseError>;

}  // namespace Communications
