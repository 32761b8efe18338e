// Feeds arbitrary bytes to the download's reading of a server's answer: the framing decided from the 8
// header bytes (never a length the header cannot hold, never more than the caps), the message parsed
// from the rest when it is not a file, and the server's error text decoded, which must come out as
// well-formed UTF-8 that decodes to itself.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Source/Actors/LFO/Download/DownloadAnswerFrame.h"
#include "Source/Actors/LFO/Download/LFODownloadTaskError.h"
#include "Source/Actors/LFO/Protocol/LFOGetMessages.h"
#include "Source/Actors/LFO/Protocol/LFOMessageParsers.h"
#include "Source/Communications/Protocol/CloudProtoMessageType.h"

namespace {

void CheckDecoded(std::string_view bytes) {
  const std::string text = LFO::DecodeUtf8Lossy(bytes);
  if (LFO::DecodeUtf8Lossy(text) != text) std::abort();
  if (text.size() < bytes.size()) std::abort();  // nothing is dropped: each byte is kept or replaced
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  LFO::RegisterLFOMessageParsers();
  CheckDecoded(std::string_view(reinterpret_cast<const char*>(data), size));
  if (size < 8) {
    if (LFO::FrameDownloadAnswer(std::span<const std::uint8_t>(data, size))) std::abort();
    return 0;
  }
  auto frame = LFO::FrameDownloadAnswer(std::span<const std::uint8_t>(data, 8));
  if (!frame) return 0;
  if (frame->kind == LFO::DownloadAnswerFrame::Kind::file) {
    if (frame->header.magic != Communications::CloudProtoMagic::lfoGetOK || frame->length > LFO::kMaxGetData ||
        frame->length + LFO::LFOGetOK::kFixedSize != frame->header.size) {
      std::abort();
    }
    return 0;
  }
  const auto type = Communications::messageType(frame->header.magic);
  if (!type || frame->header.size > type->maxSize || frame->length + 8 != frame->header.size) std::abort();
  if (size < frame->header.size) return 0;  // the rest never came
  auto message = Communications::ParseMessage(frame->header.magic, std::span<const std::uint8_t>(data, frame->header.size));
  if (!message) return 0;
  if (const auto* failure = (*message)->As<LFO::LFOGetFailure>()) {
    CheckDecoded(std::string_view(reinterpret_cast<const char*>(failure->errorMessage.data()),
                                  failure->errorMessage.size()));
  }
  return 0;
}
