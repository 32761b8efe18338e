#include "Source/Communications/Protocol/ReadExactly.h"

namespace Communications {

void readExactly(Platform::Tls::ByteStream& stream, std::size_t length, double timeoutSeconds,
                 ReadExactlyCompletion completion) {
  stream.readData(length, length, timeoutSeconds,
                  [completion = std::move(completion)](std::optional<Bytes> data, bool atEOF,
                                                       std::optional<Platform::Tls::Error> error) {
                    if (error) return completion(std::unexpected(StreamReadError(std::move(*error))));
                    if (atEOF) return completion(std::unexpected(StreamReadError(StreamTaskError::unexpectedEOF)));
                    if (!data) return completion(std::unexpected(StreamReadError(StreamTaskError::failedToReadData)));
                    completion(std::move(*data));
                  });
}

std::string Describe(StreamTaskError error) {
  return error == StreamTaskError::unexpectedEOF ? "unexpectedEOF" : "failedToReadData";
}

std::string Describe(const StreamReadError& error) {
  if (const auto* tls = std::get_if<Platform::Tls::Error>(&error)) return Platform::Tls::Describe(*tls);
  return Describe(std::get<StreamTaskError>(error));
}

}  // namespace Communications
