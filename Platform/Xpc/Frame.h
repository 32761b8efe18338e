#pragma once
// The service socket's framing: each request and each reply is a big-endian u32 length followed by that
// many bytes (a request: the selector; a reply: the answer's UTF-8 text).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::Xpc {

inline constexpr std::size_t kFrameHeaderBytes = 4;
inline constexpr std::size_t kMaxRequestBytes = 1024;
inline constexpr std::size_t kMaxReplyBytes = 16u << 20;

std::vector<std::uint8_t> EncodeFrame(std::string_view payload);

struct DecodedFrame {
  enum class Kind { kIncomplete, kFrame, kTooLong };
  Kind kind = Kind::kIncomplete;
  std::string payload;   // kFrame
  std::size_t used = 0;  // bytes of `bytes` the frame took (kFrame)
};
// The first frame of `bytes`: incomplete while its header or payload has not all arrived; too long when
// its header announces more than `maxPayload` bytes.
DecodedFrame DecodeFrame(std::span<const std::uint8_t> bytes, std::size_t maxPayload);

}  // namespace Platform::Xpc
