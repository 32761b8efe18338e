#pragma once
// What the cloud communication component needs of one cloud connection. CloudSessionStreamTask is the
// real one; tests put their own in its place.

#include <expected>
#include <optional>

#include "NtCompat/Guid.h"
#include "Platform/Tls/Error.h"
#include "Source/Communications/Protocol/CloudReceive.h"

namespace Communications {

// Any failure of a session: the platform's error (unchanged), an exact read's, or the stream task's own.
using CloudSessionError = CloudReceiveError;

class CloudSession {
 public:
  virtual ~CloudSession() = default;

  // The connect handshake: the agent id of the cloud's Established message, or why there is none.
  virtual std::expected<UuidBytes, CloudSessionError> connect() = 0;
  // Writes one message; blocks until it is written or the write time-out has passed.
  virtual std::expected<void, CloudSessionError> send(const CloudProtoMessage& message) = 0;
  // Receives the next message with the session's read time-out; one receive at a time.
  virtual void receiveHeader(ReceiveCompletion completion) = 0;
  // Ends the connection.
  virtual void invalidateAndCancel() = 0;
  // The error of the underlying stream, once it has failed.
  virtual std::optional<Platform::Tls::Error> taskError() const = 0;
};

// A POSIX-domain time-out (code 60) of the platform, or the session's own write time-out.
bool IsTimeout(const CloudSessionError& error);

}  // namespace Communications
