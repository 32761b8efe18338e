#pragma once
// Exact reads on a stream task: one platform read with minimum = maximum = length, and a strict order of
// outcomes (error, end of stream, no data, data).

#include <expected>
#include <functional>
#include <string>
#include <variant>

#include "Platform/Tls/ByteStream.h"
#include "Source/Communications/Protocol/WireRecord.h"

namespace Communications {

// Failures of the exact read itself.
enum class StreamTaskError : std::uint8_t {
  unexpectedEOF,     // the stream ended (even when some data came with the end)
  failedToReadData,  // the read completed with neither data nor an error
};

using StreamReadError = std::variant<Platform::Tls::Error, StreamTaskError>;
using ReadExactlyCompletion = std::function<void(std::expected<Bytes, StreamReadError>)>;

// Calls `completion` exactly once, on the stream's completion queue. A time-out of 0 means none.
void readExactly(Platform::Tls::ByteStream& stream, std::size_t length, double timeoutSeconds,
                 ReadExactlyCompletion completion);

std::string Describe(StreamTaskError error);
std::string Describe(const StreamReadError& error);

}  // namespace Communications
