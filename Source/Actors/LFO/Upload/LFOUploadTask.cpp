#include "Source/Actors/LFO/Upload/LFOUploadTask.h"

#include "CoreUtils/Log.h"

namespace LFO {

namespace {

using Status = LFOUploadExtendedStatus;

std::string UnexpectedResponse(const CloudProtoMessage& message) {
  return "unexpectedResponse(" + message.Description() + ")";
}

std::string CloudChangedStreamID(std::uint32_t newID) { return "cloudChangedStreamID(" + std::to_string(newID) + ")"; }

}  // namespace

LFOUploadTask::LFOUploadTask(Key, LFOUploadRequest request, CompletionHandler completionHandler,
                             std::shared_ptr<LFOSessionStreamTask> stream)
    : request_(std::move(request)),
      completionHandler_(std::move(completionHandler)),
      stream_(std::move(stream)),
      fileReader_(std::make_shared<BoundedRead::Reader>(ChunkedFileReader::kReadBound)) {}

std::shared_ptr<LFOUploadTask> LFOUploadTask::make(LFOUploadRequest request, CompletionHandler completionHandler,
                                                   std::shared_ptr<LFOSessionStreamTask> stream) {
  return std::make_shared<LFOUploadTask>(Key{}, std::move(request), std::move(completionHandler), std::move(stream));
}

void LFOUploadTask::resume() {
  const auto& config = request_.context.config;
  Log::debug([&] {
    return "Connecting to " + (config ? config->terminalServerHostname() : std::string()) + ":" +
           std::to_string(config ? config->terminalServerPort() : 0) + " for " + request_.description();
  });
  if (stream_ == nullptr) {
    Log::error("Failed to send LFO Connect message: no stream");
    return complete(Status::newConnectSendError);
  }
  if (cancelled_.load()) return complete(kStoppedStatus);  // cancelled before it started: no connection
  stream_->start();
  auto connect = std::make_shared<LFOPutConnect>();
  connect->customerID = request_.context.customerID;
  connect->agentID = request_.context.agentID;
  connect->platformID = LFOUploadClientContext::kPlatformID;
  stream_->send(std::move(connect), [self = shared_from_this()](std::optional<LFOSendError> error) {
    if (error) {
      Log::error([&] { return "Failed to send LFO Connect message: " + Describe(*error); });
      return self->complete(Status::newConnectSendError);
    }
    Log::debug([&] { return "Sent LFOPutConnect for " + self->request_.description(); });
    self->receiveConnectResponse();
  });
}

void LFOUploadTask::cancel() {
  if (ended_.load() || cancelled_.exchange(true)) return;
  Log::info([&] { return "Cancelling the upload of " + request_.description(); });
  fileReader_->Stop();
  fileLeases_.Stop();
  if (stream_) stream_->invalidate();
}

void LFOUploadTask::receiveConnectResponse() {
  stream_->receive([self = shared_from_this()](LFOReceiveResult received) {
    if (!received) return self->complete(Status::receiveError);
    if ((*received)->As<LFOPutConnectReplyOK>() == nullptr) {
      Log::error([&] { return "Failed to receive LFOPutConnectReplyOK: " + UnexpectedResponse(**received); });
      return self->complete(Status::receiveItemStateInvalid);
    }
    Log::debug([&] { return "Received LFOPutConnectReplyOK for " + self->request_.description(); });
    // A stop while a large file is hashed ends the hash: the attempt then ends as stopped.
    auto prepared = getFileSizeAndHash(
        self->request_, [&self] { return self->cancelled_.load(); }, self->fileReader_, &self->fileLeases_);
    if (!prepared) return self->complete(prepared.error());
    self->sendPutRequest(std::move(*prepared));
  });
}

void LFOUploadTask::sendPutRequest(FileSizeAndHash prepared) {
  auto request = std::make_shared<LFOPutRequest>();
  request->fileHash = prepared.hash;
  request->streamID = 0;
  request->flags = request_.flags.rawValue;
  request->originalSize = prepared.size;
  request->attemptNumber = request_.attemptNumber;
  request->fileName.assign(request_.filename.begin(), request_.filename.end());
  stream_->send(std::move(request),
                [self = shared_from_this(), prepared = std::move(prepared)](std::optional<LFOSendError> error) mutable {
                  if (error) {
                    Log::error([&] { return "Failed to send LFO Put Request: " + Describe(*error); });
                    return self->complete(Status::putRequestSocketSendError);
                  }
                  Log::debug([&] { return "Sent LFOPutRequest for " + self->request_.description(); });
                  self->receivePutResponse(std::move(prepared));
                });
}

void LFOUploadTask::receivePutResponse(FileSizeAndHash prepared) {
  stream_->receive([self = shared_from_this(), prepared = std::move(prepared)](LFOReceiveResult received) {
    if (!received) return self->complete(Status::receiveError);
    const CloudProtoMessage& message = **received;
    const std::string& described = self->request_.description();
    if (const auto* ok = message.As<LFOPutResponseOK>()) {
      Log::debug([&] { return "Received LFOPutResponseOK for " + described; });
      return self->sendPayload(*ok, prepared);
    }
    if (const auto* retry = message.As<LFOPutResponseRetry>()) {
      Log::debug([&] { return "Received LFOPutResponseRetry for " + described; });
      if (retry->streamID != 0) {
        Log::error([&] { return "Failed to handle LFOPutResponseRetry: " + CloudChangedStreamID(retry->streamID); });
        return self->complete(Status::requestStateInvalid);
      }
      return self->finish(Retry{.request = self->request_,
                                .delaySec = retry->uploadDelaySec,
                                .extendedStatus = Status::success,
                                .hash = prepared.hash});
    }
    if (const auto* unneeded = message.As<LFOPutResponseUnneeded>()) {
      Log::debug([&] { return "Received LFOPutResponseUnneeded for " + described; });
      if (unneeded->streamID != 0) {
        Log::error(
            [&] { return "Failed to handle LFOPutResponseUnneeded: " + CloudChangedStreamID(unneeded->streamID); });
        return self->complete(Status::requestStateInvalid);
      }
      return self->finish(Unneeded{.request = self->request_, .reason = unneeded->reason, .hash = prepared.hash});
    }
    Log::error([&] { return "Failed to receive LFOPutResponse*: " + UnexpectedResponse(message); });
    self->complete(Status::receiveItemStateInvalid);
  });
}

void LFOUploadTask::sendPayload(const LFOPutResponseOK& ok, const FileSizeAndHash& prepared) {
  if (ok.streamID != 0) {
    Log::error([&] { return "Failed to handle LFOPutResponseOK: " + CloudChangedStreamID(ok.streamID); });
    return complete(Status::requestStateInvalid);
  }
  auto reader = getPayload(request_, prepared);
  if (!reader) return complete(reader.error());
  // The count is taken afresh: what the payload message announces is what the reader holds now.
  const std::int64_t count = (*reader)->count();
  if (count < 0 || static_cast<std::uint64_t>(count) > kLargestUpload) {
    Log::error([&] { return "File is too large to upload. Size=" + std::to_string(count); });
    return complete(Status::putPayloadFileSizeTooLarge);
  }
  auto payload =
      LFOPutPayload::init(ok.uploadID, 0, ok.flags, LFOChecksumType::crc32, static_cast<std::uint32_t>(count),
                          [reader = *reader] { return reader->makeSequence(); });
  if (!payload) {
    Log::error("Failed to create LFO put payload message");
    return complete(Status::putPayloadSendHdrError);
  }
  const std::uint32_t size = payload->payloadSize;
  stream_->send(std::make_shared<LFOPutPayload>(std::move(*payload)), [self = shared_from_this(),
                                                                       uploadID = ok.uploadID, hash = prepared.hash,
                                                                       size](std::optional<LFOSendError> error) {
    if (error) {
      Log::error([&] { return "Failed to send LFO Put Payload: " + Describe(*error); });
      // A file that could not be read, or changed, while it was sent is told apart from a
      // connection that failed.
      const bool fileFailed = std::holds_alternative<PieceError>(*error);
      return self->complete(fileFailed ? Status::putPayloadSendReadFileError : Status::putPayloadSendSendDataError);
    }
    Log::debug([&] { return "Sent LFOPutPayload for " + self->request_.description(); });
    self->receivePutPayloadResponse(uploadID, hash, size);
  });
}

void LFOUploadTask::receivePutPayloadResponse(std::uint64_t uploadID, SHA256Hash hash, std::uint32_t size) {
  stream_->receive([self = shared_from_this(), uploadID, hash, size](LFOReceiveResult received) {
    if (!received) return self->complete(Status::receiveError);
    const auto* response = (*received)->As<LFOPutPayloadResponse>();
    if (response == nullptr) {
      Log::error([&] { return "Failed to receive LFOPutPayloadResponse: " + UnexpectedResponse(**received); });
      return self->complete(Status::receiveItemStateInvalid);
    }
    Log::debug([&] { return "Received LFOPutPayloadResponse for " + self->request_.description(); });
    if (response->streamID != 0) {
      Log::error([&] { return "Failed to handle LFOPutPayloadResponse: " + CloudChangedStreamID(response->streamID); });
      return self->complete(Status::requestStateInvalid);
    }
    if (response->reason != 0) {
      Log::error([&] {
        return "LFOPutPayloadResponse indicated an error: cloudFailure(" + std::to_string(response->reason) + ")";
      });
      return self->complete(Status::receivePayloadReasonError);
    }
    self->finish(Complete{.request = self->request_, .uploadID = uploadID, .hash = hash, .size = size});
  });
}

void LFOUploadTask::complete(LFOUploadExtendedStatus status) {
  finish(Failed{.request = request_, .hash = std::nullopt, .extendedStatus = status});
}

void LFOUploadTask::finish(LFOUploadResult result) {
  if (ended_.exchange(true)) return;
  // Whatever the invalidated stream made the step under way fail with, the attempt ended by a cancel.
  if (cancelled_.load() && std::holds_alternative<Failed>(result)) {
    result = Failed{.request = request_, .hash = std::nullopt, .extendedStatus = kStoppedStatus};
  }
  if (stream_) stream_->invalidate();
  if (watch_) watch_->end();
  if (completionHandler_) completionHandler_(std::move(result));
}

}  // namespace LFO
