#include "Source/Actors/LFO/Upload/LFOUploadResult.h"

#include <cstdio>

#include "CoreUtils/Log.h"
#include "Events/Typed/EventClasses.h"
#include "Source/Events/Values/QVUniversalFields.h"

namespace LFO {

namespace {

// Fresh universal fields whose only value is the request's cloud request id (none when absent).
std::shared_ptr<QVUniversalFields> Universal(const LFOUploadRequest& request) {
  auto fields = std::make_shared<QVUniversalFields>();
  fields->setCloudRequestId(request.cloudRequestID);
  return fields;
}

std::shared_ptr<QVEvent> Made(std::shared_ptr<QVEvent> event, const char* name) {
  if (event == nullptr) Log::error(std::string("Unable to build ") + name);
  return event;
}

std::string Hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

}  // namespace

std::shared_ptr<QVEvent> toEvent(const Complete& result) {
  return Made(QVEventLfoUploadDataCompleteMacV3::initWithSourceFileName({
                  .sourceFileName = result.request.filename,
                  .sHA256HashData = result.hash.data(),
                  .attemptNumber = QVUInt16Number::numberWithValue(result.request.attemptNumber),
                  .lfoUploadFlags = QVUInt32Number::numberWithValue(result.request.flags.rawValue),
                  .uploadId = QVUInt64Number::numberWithValue(result.uploadID),
                  .size = QVUInt64Number::numberWithValue(result.size),
                  .tags = nullptr,
                  .universalFields = Universal(result.request),
              }),
              "LfoUploadDataCompleteMacV3");
}

std::shared_ptr<QVEvent> toEvent(const Unneeded& result) {
  return Made(QVEventLfoUploadDataUnneededMacV2::initWithSourceFileName({
                  .sourceFileName = result.request.filename,
                  .sHA256HashData = result.hash.data(),
                  .attemptNumber = QVUInt16Number::numberWithValue(result.request.attemptNumber),
                  .lfoUploadFlags = QVUInt32Number::numberWithValue(result.request.flags.rawValue),
                  .lfoUploadCloudStatus = QVUInt32Number::numberWithValue(result.reason),
                  .tags = nullptr,
                  // The one the asking event carried, not the cloud's.
                  .uploadId = result.request.uploadID ? QVUInt64Number::numberWithValue(*result.request.uploadID)
                                                      : nullptr,
                  .universalFields = Universal(result.request),
              }),
              "LfoUploadDataUnneededMacV2");
}

std::shared_ptr<QVEvent> toEvent(const Failed& result) {
  return Made(QVEventLfoUploadDataFailedMacV1::initWithSourceFileName({
                  .sourceFileName = result.request.filename,
                  .attemptNumber = QVUInt16Number::numberWithValue(result.request.attemptNumber),
                  .lfoUploadFlags = QVUInt32Number::numberWithValue(result.request.flags.rawValue),
                  .lfoUploadExtendedStatus =
                      QVUInt16Number::numberWithValue(static_cast<std::uint16_t>(result.extendedStatus)),
                  .sHA256HashData = result.hash ? std::make_optional(result.hash->data()) : std::nullopt,
                  .universalFields = Universal(result.request),
              }),
              "LfoUploadDataFailedMacV1");
}

std::shared_ptr<QVEvent> toEvent(const LFOUploadEnding& ending) {
  return std::visit([](const auto& result) { return toEvent(result); }, ending);
}

std::string Describe(LFOUploadExtendedStatus status) { return Hex32(static_cast<std::uint16_t>(status)); }

std::string Describe(const LFOUploadResult& result) {
  struct Visitor {
    std::string operator()(const Complete& r) const {
      return "complete(" + r.request.description() + ", uploadID: " + std::to_string(r.uploadID) +
             ", size: " + std::to_string(r.size) + ")";
    }
    std::string operator()(const Retry& r) const {
      return "retry(" + r.request.description() + ", delaySec: " + std::to_string(r.delaySec) +
             ", extendedStatus: " + Describe(r.extendedStatus) + ")";
    }
    std::string operator()(const Unneeded& r) const {
      return "unneeded(" + r.request.description() + ", reason: " + std::to_string(r.reason) + ")";
    }
    std::string operator()(const Failed& r) const {
      return "failed(" + r.request.description() + ", extendedStatus: " + Describe(r.extendedStatus) + ")";
    }
  };
  return std::visit(Visitor{}, result);
}

std::string Describe(const LFOUploadEnding& ending) {
  return std::visit([](const auto& result) { return Describe(LFOUploadResult(result)); }, ending);
}

}  // namespace LFO
