// Bytes from a peer of the service socket through the frame decoder, as both sides read them: a frame
// that decodes re-encodes to the bytes it used.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "Platform/Xpc/Frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  for (const std::size_t limit : {Platform::Xpc::kMaxRequestBytes, Platform::Xpc::kMaxReplyBytes}) {
    const auto frame = Platform::Xpc::DecodeFrame(bytes, limit);
    if (frame.kind != Platform::Xpc::DecodedFrame::Kind::kFrame) continue;
    if (frame.used > size || frame.payload.size() > limit) std::abort();
    const auto encoded = Platform::Xpc::EncodeFrame(frame.payload);
    if (encoded.size() != frame.used || !std::equal(encoded.begin(), encoded.end(), bytes.begin())) std::abort();
  }
  return 0;
}
