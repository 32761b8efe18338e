#include "Source/Actors/LFO/Download/LFODownloadRequest.h"

#include <cstdio>

#include "Events/Typed/EventClasses.h"
#include "Source/Actors/LFO/Download/DownloadTarget.h"

namespace LFO {

LFODownloadRequest LFODownloadRequest::init(const QVEventLFODownloadMac& event, LFOClientContext context) {
  LFODownloadRequest request;
  request.context = std::move(context);
  request.downloadServer = event.downloadServer().value_or("");
  if (auto port = event.downloadPort()) request.downloadPort = port->value();
  request.downloadPath = event.downloadPath().value_or("");
  request.targetFileName = event.targetFileName().value_or("");
  if (auto completion = event.completionEventId()) request.completionEventId = completion->value();
  request.encryptedSHA256 = event.encryptedSHA256().value_or(std::vector<std::uint8_t>{});
  request.plaintextSHA256 = event.plaintextSHA256().value_or(std::vector<std::uint8_t>{});
  if (event.eventClass().isSubclassOf(QVEventLFODownloadMacV1::kClass)) {
    const auto id = static_cast<const QVEventLFODownloadMacV1&>(event).id_();
    request.downloadId = id ? id->value() : 0;
  }
  request.universalFields = std::make_shared<QVUniversalFields>();
  request.universalFields->setCloudRequestId(event.cloudRequestId());
  return request;
}

bool LFODownloadRequest::targetFileExists() const {
  return TargetFileMatches(context.qvPath, targetFileName, plaintextSHA256);
}

std::string LFODownloadRequest::description() const {
  char completion[16];
  std::snprintf(completion, sizeof completion, "0x%08X", completionEventId);
  std::string text = "LFODownloadRequest(attempt " + std::to_string(attemptNumber) + ", " + downloadServer + ":" +
                     std::to_string(downloadPort) + ", path " + downloadPath + ", target " + targetFileName +
                     ", completion " + completion;
  if (downloadId) text += ", id " + std::to_string(*downloadId);
  return text + ")";
}

}  // namespace LFO
