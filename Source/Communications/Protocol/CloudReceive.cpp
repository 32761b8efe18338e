#include "Source/Communications/Protocol/CloudReceive.h"

namespace Communications {

namespace {

CloudReceiveError FromReadError(StreamReadError error) {
  if (auto* tls = std::get_if<Platform::Tls::Error>(&error)) return std::move(*tls);
  return std::get<StreamTaskError>(error);
}

ReceiveResult Fail(CloudSessionStreamTaskError error) { return std::unexpected(CloudReceiveError(std::move(error))); }

// Reads and drops the `remaining` bytes of an oversized payload of `length` bytes, a piece at a time, so
// that the next receive starts at the next message. (A piece served from the stream's buffer completes
// on this thread; the buffer holds about one piece, so the calls nest only that deep.)
void discardPayload(std::shared_ptr<Platform::Tls::ByteStream> stream, std::uint64_t remaining, std::int64_t length,
                    double readTimeout, ReceiveCompletion completion) {
  if (remaining == 0) return completion(Fail(CloudSessionStreamTaskError::tooLarge(length)));
  const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kDiscardPiece));
  Platform::Tls::ByteStream& s = *stream;
  readExactly(s, piece, readTimeout,
              [stream = std::move(stream), remaining, piece, length, readTimeout,
               completion = std::move(completion)](std::expected<Bytes, StreamReadError> read) mutable {
                if (!read) return completion(std::unexpected(FromReadError(std::move(read.error()))));
                discardPayload(std::move(stream), remaining - piece, length, readTimeout, std::move(completion));
              });
}

}  // namespace

void receiveHeader(std::shared_ptr<Platform::Tls::ByteStream> stream, double readTimeout,
                   ReceiveCompletion completion) {
  Platform::Tls::ByteStream& s = *stream;
  readExactly(s, CloudProtoCommon::kSize, readTimeout,
              [stream = std::move(stream), readTimeout,
               completion = std::move(completion)](std::expected<Bytes, StreamReadError> header) mutable {
                if (!header) return completion(std::unexpected(FromReadError(std::move(header.error()))));
                auto common = CloudProtoCommon::from(*header);
                if (!common) {
                  return completion(Fail(CloudSessionStreamTaskError::failedToParseMessageHeader(common.error())));
                }
                receivePayload(std::move(stream), *common, readTimeout, std::move(completion));
              });
}

void receivePayload(std::shared_ptr<Platform::Tls::ByteStream> stream, const CloudProtoCommon& common,
                    double readTimeout, ReceiveCompletion completion) {
  const std::int64_t payloadLength = std::int64_t{common.size} - std::int64_t{CloudProtoCommon::kSize};
  if (payloadLength < 0) return completion(Fail(CloudSessionStreamTaskError::invalidLength(payloadLength)));

  // The magic decides the parser and the largest message accepted, before anything is allocated for
  // the payload: the header's size alone must not make the reader take gigabytes. A larger one is read
  // past, not kept, so that the session goes on.
  const auto type = messageType(common.magic);
  if (!type || type->parser == nullptr) {
    return completion(Fail(CloudSessionStreamTaskError::failedToParseMessagePayload(
        common.magic, CloudProtoError::invalidMagic(static_cast<std::uint16_t>(common.magic)))));
  }
  if (common.size > type->maxSize) {
    return discardPayload(std::move(stream), static_cast<std::uint64_t>(payloadLength), payloadLength, readTimeout,
                          std::move(completion));
  }
  if (payloadLength == 0) return parsePayload(common, {}, completion);

  Platform::Tls::ByteStream& s = *stream;
  readExactly(s, static_cast<std::size_t>(payloadLength), readTimeout,
              [common, completion = std::move(completion)](std::expected<Bytes, StreamReadError> payload) {
                if (!payload) return completion(std::unexpected(FromReadError(std::move(payload.error()))));
                parsePayload(common, *payload, completion);
              });
}

void parsePayload(const CloudProtoCommon& common, ByteView payload, const ReceiveCompletion& completion) {
  Bytes whole(CloudProtoCommon::kSize + payload.size());
  common.Write(whole.data());
  std::copy(payload.begin(), payload.end(), whole.begin() + CloudProtoCommon::kSize);
  auto message = ParseMessage(common.magic, whole);
  if (!message) {
    return completion(
        Fail(CloudSessionStreamTaskError::failedToParseMessagePayload(common.magic, std::move(message.error()))));
  }
  completion(std::move(*message));
}

std::string Describe(const CloudSessionStreamTaskError& error) {
  using Case = CloudSessionStreamTaskError::Case;
  switch (error.kind) {
    case Case::failedToConnect:
      return "failedToConnect(" + (error.underlying ? Platform::Tls::Describe(*error.underlying) : "nil") + ")";
    case Case::failedToParseMessageHeader:
      return "failedToParseMessageHeader(" + Describe(error.parseError) + ")";
    case Case::failedToParseMessagePayload:
      return "failedToParseMessagePayload(" + Describe(error.magic) + ", " + Describe(error.parseError) + ")";
    case Case::invalidLength:
      return "invalidLength(" + std::to_string(error.length) + ")";
    case Case::timedout:
      return "timedout";
    case Case::tooLarge:
      return "tooLarge(" + std::to_string(error.length) + ")";
  }
  return "CloudSessionStreamTaskError";
}

std::string Describe(const CloudReceiveError& error) {
  if (const auto* tls = std::get_if<Platform::Tls::Error>(&error)) return Platform::Tls::Describe(*tls);
  if (const auto* read = std::get_if<StreamTaskError>(&error)) return Describe(*read);
  return Describe(std::get<CloudSessionStreamTaskError>(error));
}

}  // namespace Communications
