#pragma once
// Framing of the user-client connection, shared by the client and the kernel side. A request is one
// datagram: RequestHeader, `scalarInCount` u64 scalars, `structInSize` bytes. A reply is one datagram:
// ReplyHeader, `scalarOutCount` u64 scalars, `structOutSize` bytes; a mapping's memfd and a
// notification port's socket travel as SCM_RIGHTS beside the datagram. All fields little-endian.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace Platform::KernelClient::Wire {

enum class Op : std::uint32_t {
  kOpen = 1,
  kCall = 2,
  kMapMemory = 3,
  kSetNotificationPort = 4,
};

struct RequestHeader {
  std::uint32_t op;
  std::uint32_t selector;  // call selector, open type, memory type or notification type
  std::uint32_t scalarInCount;
  std::uint32_t structInSize;
  std::uint32_t scalarOutCapacity;
  std::uint32_t structOutCapacity;
  std::uint64_t reference;  // notification reference, or map options
};
static_assert(sizeof(RequestHeader) == 32);

struct ReplyHeader {
  std::uint32_t status;
  std::uint32_t scalarOutCount;
  std::uint32_t structOutSize;
  std::uint32_t reserved;
  std::uint64_t mappingSize;
};
static_assert(sizeof(ReplyHeader) == 24);

constexpr std::uint32_t kMaxScalars = 16;
constexpr std::uint32_t kMaxStructSize = 128 * 1024;
constexpr std::size_t kMaxDatagram = sizeof(RequestHeader) + kMaxScalars * 8 + kMaxStructSize;

// A request checked against its datagram: every count within bounds and the lengths adding up.
struct Request {
  RequestHeader header;
  std::span<const std::uint8_t> scalars;  // scalarInCount * 8 bytes
  std::span<const std::uint8_t> structIn;
};
std::optional<Request> ParseRequest(std::span<const std::uint8_t> datagram);

struct Reply {
  ReplyHeader header;
  std::span<const std::uint8_t> scalars;
  std::span<const std::uint8_t> structOut;
};
std::optional<Reply> ParseReply(std::span<const std::uint8_t> datagram);

// Sends one datagram, with `fd` attached when it is not -1. Returns 0 or an errno value.
int SendDatagram(int socket, std::span<const std::uint8_t> bytes, int fd = -1);
// Receives one datagram into `buffer`; `*length` is its full length (longer than the buffer when it was
// cut), `*fd` the attached descriptor or -1 (close-on-exec). Returns 0, an errno value, or -1 at the end
// of the stream. Waits at most `timeoutMs` (-1: no limit); ETIMEDOUT when nothing came.
int ReceiveDatagram(int socket, std::span<std::uint8_t> buffer, std::size_t* length, int* fd, int timeoutMs);

}  // namespace Platform::KernelClient::Wire
