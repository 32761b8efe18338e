#include "Source/Actors/LFO/Upload/LFOUploadRequest.h"

#include <cstdio>

#include "CoreUtils/Log.h"
#include "Events/Typed/EventClasses.h"

namespace LFO {

namespace {

std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  char pair[3];
  for (std::uint8_t byte : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

}  // namespace

std::optional<LFOUploadRequest> LFOUploadRequest::init(const QVEventLfoUploadDataMacV1& event,
                                                       LFOUploadClientContext context) {
  const auto flags = event.lfoUploadFlags();
  const auto filename = event.targetFileName();
  const auto attempt = event.attemptNumber();
  if (flags == nullptr || !filename || attempt == nullptr) {
    Log::error("Upload request without LfoUploadFlags, TargetFileName or AttemptNumber; dropped");
    return std::nullopt;
  }
  LFOUploadRequest request;
  request.context = std::move(context);
  request.cloudRequestID = event.cloudRequestId();
  request.flags.rawValue = flags->value();
  request.filename = *filename;
  request.attemptNumber = attempt->value();
  if (const auto uploadID = event.uploadId()) request.uploadID = uploadID->value();
  request.symmetricKey = event.symmetricKey();
  request.initializationVector = event.initializationVector();
  // Fewer than 32 bytes give no hash, without a word: a quarantined file is then found by path alone.
  if (const auto hash = event.sHA256HashData()) {
    if (auto parsed = SHA256Hash::init(*hash)) request.sha256Hash = *parsed;
  }
  request.checkedFile = TakeCheckedFile(request.cloudRequestID, request.filename);
  return request;
}

std::string LFOUploadRequest::description() const {
  std::string text = "LFOUploadRequest(filename: \"" + filename + "\", attemptNumber: " + std::to_string(attemptNumber);
  char flagText[16];
  std::snprintf(flagText, sizeof flagText, "0x%x", flags.rawValue);
  text += std::string(", flags: ") + flagText;
  if (cloudRequestID) text += ", cloudRequestID: " + Hex(*cloudRequestID);
  if (uploadID) text += ", uploadID: " + std::to_string(*uploadID);
  if (sha256Hash) text += ", sha256Hash: " + Hex(sha256Hash->hash);
  return text + ")";
}

}  // namespace LFO
