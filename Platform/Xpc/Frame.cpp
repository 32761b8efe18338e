#include "Platform/Xpc/Frame.h"

namespace Platform::Xpc {

std::vector<std::uint8_t> EncodeFrame(std::string_view payload) {
  std::vector<std::uint8_t> out;
  out.reserve(kFrameHeaderBytes + payload.size());
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

DecodedFrame DecodeFrame(std::span<const std::uint8_t> bytes, std::size_t maxPayload) {
  DecodedFrame frame;
  if (bytes.size() < kFrameHeaderBytes) return frame;
  std::size_t length = 0;
  for (std::size_t i = 0; i < kFrameHeaderBytes; ++i) length = (length << 8) | bytes[i];
  if (length > maxPayload) {
    frame.kind = DecodedFrame::Kind::kTooLong;
    return frame;
  }
  if (bytes.size() - kFrameHeaderBytes < length) return frame;
  frame.kind = DecodedFrame::Kind::kFrame;
  frame.payload.assign(reinterpret_cast<const char*>(bytes.data() + kFrameHeaderBytes), length);
  frame.used = kFrameHeaderBytes + length;
  return frame;
}

}  // namespace Platform::Xpc
