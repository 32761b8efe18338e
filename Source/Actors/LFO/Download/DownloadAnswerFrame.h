#pragma once
// What the 8 header bytes of a download server's answer allow the download to read next, decided before
// a byte of the rest is read: a get OK is taken as a 4-byte offset and then its file (streamed, at most
// kMaxGetData bytes); any other message type the protocol knows as its whole payload, up to that type's
// cap. A message_size below 8 is refused as a header; an unknown magic, or a size the type cannot have
// or may not take, as a payload.

#include <cstdint>
#include <expected>
#include <span>

#include "Source/Actors/LFO/Download/LFODownloadTaskError.h"
#include "Source/Communications/Protocol/CloudProtoCommon.h"

namespace LFO {

struct DownloadAnswerFrame {
  enum class Kind : std::uint8_t { file, message };
  Kind kind = Kind::message;
  Communications::CloudProtoCommon header;
  // file: the file's bytes after the offset; message: the payload's bytes after the header.
  std::uint32_t length = 0;
};

std::expected<DownloadAnswerFrame, LFODownloadTaskError> FrameDownloadAnswer(std::span<const std::uint8_t> header);

}  // namespace LFO
