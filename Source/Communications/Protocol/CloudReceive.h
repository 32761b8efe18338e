#pragma once
// Receiving one cloud message from a stream: an exact read of the 8-byte header, a check of the size it
// announces, an exact read of the rest, and the parser chosen by the magic.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Platform/Tls/ByteStream.h"
#include "Source/Communications/Protocol/CloudProtoMessageType.h"
#include "Source/Communications/Protocol/ReadExactly.h"

namespace Communications {

// Errors of the cloud stream task.
struct CloudSessionStreamTaskError {
  enum class Case : std::uint8_t {
    failedToConnect,              // underlying: optional
    failedToParseMessageHeader,   // parseError: the header read's error
    failedToParseMessagePayload,  // magic, parseError
    invalidLength,                // length: the payload length the header implies
    timedout,
    // length: the payload length of a message larger than its type allows, read and dropped; the
    // stream is still in step, at the next message
    tooLarge,
  };

  Case kind = Case::failedToConnect;
  std::optional<Platform::Tls::Error> underlying;
  MessageParseError parseError;
  CloudProtoMagic magic{};
  std::int64_t length = 0;

  static CloudSessionStreamTaskError failedToConnect(std::optional<Platform::Tls::Error> error = std::nullopt) {
    CloudSessionStreamTaskError e;
    e.underlying = std::move(error);
    return e;
  }
  static CloudSessionStreamTaskError failedToParseMessageHeader(Data::Error error) {
    CloudSessionStreamTaskError e;
    e.kind = Case::failedToParseMessageHeader;
    e.parseError = std::move(error);
    return e;
  }
  static CloudSessionStreamTaskError failedToParseMessagePayload(CloudProtoMagic magic, MessageParseError error) {
    CloudSessionStreamTaskError e;
    e.kind = Case::failedToParseMessagePayload;
    e.magic = magic;
    e.parseError = std::move(error);
    return e;
  }
  static CloudSessionStreamTaskError invalidLength(std::int64_t length) {
    CloudSessionStreamTaskError e;
    e.kind = Case::invalidLength;
    e.length = length;
    return e;
  }
  static CloudSessionStreamTaskError tooLarge(std::int64_t length) {
    CloudSessionStreamTaskError e;
    e.kind = Case::tooLarge;
    e.length = length;
    return e;
  }
  static CloudSessionStreamTaskError timedout() {
    CloudSessionStreamTaskError e;
    e.kind = Case::timedout;
    return e;
  }

  friend bool operator==(const CloudSessionStreamTaskError&, const CloudSessionStreamTaskError&) = default;
};

// Any failure of a receive: the platform's error, the exact read's, or the stream task's own.
using CloudReceiveError = std::variant<Platform::Tls::Error, StreamTaskError, CloudSessionStreamTaskError>;
using ReceiveResult = std::expected<MessagePtr, CloudReceiveError>;
using ReceiveCompletion = std::function<void(ReceiveResult)>;

// Reads, frames and parses the next message; `completion` runs once, on the stream's completion queue.
// One receive at a time per stream. A time-out of 0 means none.
void receiveHeader(std::shared_ptr<Platform::Tls::ByteStream> stream, double readTimeout, ReceiveCompletion completion);
// The steps after the header: size checks, the payload read, the parse. A payload larger than its type
// allows is read in pieces of at most kDiscardPiece bytes and dropped (tooLarge), never held whole.
inline constexpr std::size_t kDiscardPiece = 64 * 1024;
void receivePayload(std::shared_ptr<Platform::Tls::ByteStream> stream, const CloudProtoCommon& common,
                    double readTimeout, ReceiveCompletion completion);
void parsePayload(const CloudProtoCommon& common, ByteView payload, const ReceiveCompletion& completion);

std::string Describe(const CloudSessionStreamTaskError& error);
std::string Describe(const CloudReceiveError& error);

}  // namespace Communications
