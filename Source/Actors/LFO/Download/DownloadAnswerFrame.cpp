#include "Source/Actors/LFO/Download/DownloadAnswerFrame.h"

#include "Source/Actors/LFO/Protocol/LFOGetMessages.h"
#include "Source/Actors/LFO/Protocol/LFOMessageParsers.h"
#include "Source/Communications/Protocol/CloudProtoMessageType.h"

namespace LFO {

using Case = LFODownloadTaskError::Case;
using Communications::CloudProtoCommon;

std::expected<DownloadAnswerFrame, LFODownloadTaskError> FrameDownloadAnswer(std::span<const std::uint8_t> header) {
  if (header.size() != CloudProtoCommon::kSize) return std::unexpected(LFODownloadTaskError::of(Case::failedToParseMessageHeader));
  auto common = CloudProtoCommon::from(header);
  if (!common || common->size < CloudProtoCommon::kSize) {
    return std::unexpected(LFODownloadTaskError::of(Case::failedToParseMessageHeader));
  }
  DownloadAnswerFrame frame;
  frame.header = *common;
  if (common->magic == Communications::CloudProtoMagic::lfoGetOK) {
    // The file is taken only whole, in one answer no larger than the cap.
    if (common->size < LFOGetOK::kFixedSize || common->size - LFOGetOK::kFixedSize > kMaxGetData) {
      return std::unexpected(LFODownloadTaskError::of(Case::failedToParseMessagePayload));
    }
    frame.kind = DownloadAnswerFrame::Kind::file;
    frame.length = common->size - static_cast<std::uint32_t>(LFOGetOK::kFixedSize);
    return frame;
  }
  const auto type = Communications::messageType(common->magic);
  if (!type || type->parser == nullptr || common->size < type->fixedSize || common->size > type->maxSize) {
    return std::unexpected(LFODownloadTaskError::of(Case::failedToParseMessagePayload));
  }
  frame.length = common->size - static_cast<std::uint32_t>(CloudProtoCommon::kSize);
  return frame;
}

}  // namespace LFO
