#pragma once
// What the cloud communication component needs of one cloud connection. CloudSessionStreamTask is the
// real one; tests put their own in its place.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>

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

  // What a write of several messages achieved: how many of them, from the first, were written, and
  // what stopped the others (set whenever not all were written).
  struct SendAllResult {
    std::size_t written = 0;
    std::optional<CloudSessionError> error;
  };
  // Writes `messages` in order, blocking like send. By default one send each, up to the first failure;
  // a session may write them as one write instead (then all or none count as written).
  virtual SendAllResult sendAll(std::span<const CloudProtoMessage* const> messages);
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
