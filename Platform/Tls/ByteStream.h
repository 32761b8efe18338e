#pragma once
// The read/write half of a stream task, as the framing code above uses it. The TLS stream task
// implements it; tests of the framing implement it over a byte script.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Tls/Error.h"

namespace Platform::Tls {

// Address families as the session code reports them (wire values, not Linux's AF_* numbers).
inline constexpr int kAddressFamilyIPv4 = 2;
inline constexpr int kAddressFamilyIPv6 = 30;

// One end of a connection: family, numeric address text (no brackets, no port) and port.
struct Endpoint {
  int family = kAddressFamilyIPv4;
  std::string address;
  std::uint16_t port = 0;
};

// Completion of a read: the bytes read (none when nothing came), whether the stream has ended, and an
// error when the read failed. Called exactly once.
using ReadCompletion =
    std::function<void(std::optional<std::vector<std::uint8_t>> data, bool atEOF, std::optional<Error> error)>;
// Completion of a write: an error when the write failed. Called exactly once.
using WriteCompletion = std::function<void(std::optional<Error> error)>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least minLength and at most maxLength bytes. A time-out of 0 or less means none; a read
  // that times out consumes nothing and fails with the POSIX time-out. Reads take bytes, and complete, in
  // the order issued, except that a read whose time-out passes completes then, even before earlier reads
  // still waiting (it took nothing).
  virtual void readData(std::size_t minLength, std::size_t maxLength, double timeoutSeconds,
                        ReadCompletion completion) = 0;
  // Writes all of `data`. The time-out bounds the wait before the write begins; once its first byte is
  // handed to the connection the write is finished, never cut. Writes go out, and complete, in the order
  // issued, except that a write whose time-out passes before it begins completes then.
  virtual void writeData(std::vector<std::uint8_t> data, double timeoutSeconds, WriteCompletion completion) = 0;
  // The local end of the connection, taken from the socket; none while not connected.
  virtual std::optional<Endpoint> localEndpoint() const = 0;
};

}  // namespace Platform::Tls
