#include "Source/Actors/LFO/Download/LFODownloadTask.h"

#include <cmath>

#include "CoreUtils/Log.h"
#include "Platform/Clock/Clock.h"
#include "Source/Actors/LFO/Download/DownloadAnswerFrame.h"
#include "Source/Actors/LFO/Protocol/LFOGetMessages.h"
#include "Source/Actors/LFO/Protocol/LFOMessageParsers.h"
#include "Source/Actors/LFO/Session/LFOSessionDelegate.h"
#include "Source/Communications/Protocol/CloudProtoMessageType.h"
#include "Source/Communications/Protocol/ReadExactly.h"
#include "Source/Morvekd/KernelExtension/ContainmentExemption.h"
#include "Source/utils/BigEndian.h"

namespace LFO {

namespace {

using Communications::CloudProtoCommon;
using Communications::CloudProtoMagic;
using Case = LFODownloadTaskError::Case;

LFODownloadError Own(Case kind) { return LFODownloadTaskError::of(kind); }

// The outcome of an exact read as this conversation names it.
LFODownloadError FromReadError(Communications::StreamReadError error) {
  if (auto* tls = std::get_if<Platform::Tls::Error>(&error)) return std::move(*tls);
  return Own(std::get<Communications::StreamTaskError>(error) == Communications::StreamTaskError::unexpectedEOF
                 ? Case::unexpectedEOF
                 : Case::failedToReadData);
}

}  // namespace

std::shared_ptr<LFODownloadTask> LFODownloadTask::init(LFODownloadRequest request,
                                                       CompletionHandler completionHandler) {
  RegisterLFOMessageParsers();
  auto task = std::make_shared<LFODownloadTask>(Key{}, std::move(request), std::move(completionHandler));
  auto configuration = Platform::Tls::SessionConfiguration::ephemeralSessionConfiguration();
  configuration.tlsMinimumSupportedProtocol = Platform::Tls::TlsProtocolVersion::tls12;
  task->session_ = Platform::Tls::Session::sessionWithConfiguration(
      configuration, std::make_shared<LFOSessionDelegate>(task->request_.context.config));
  task->task_ = task->session_->streamTaskWithHostName(task->request_.downloadServer, task->request_.downloadPort);
  task->containment_ = std::make_unique<ContainmentExemption>(task->request_.downloadPort);
  return task;
}

LFODownloadTask::LFODownloadTask(Key, LFODownloadRequest request, CompletionHandler completionHandler)
    : request_(std::move(request)), completionHandler_(std::move(completionHandler)) {}

LFODownloadTask::~LFODownloadTask() {
  // A task dropped without running to its end must not keep its connection.
  if (session_) session_->invalidateAndCancel();
}

bool LFODownloadTask::holdsContainmentExemption() const {
  std::lock_guard lock(containmentLock_);
  return containment_ != nullptr;
}

void LFODownloadTask::dropContainment() {
  std::unique_ptr<ContainmentExemption> withdrawn;
  std::lock_guard lock(containmentLock_);
  withdrawn = std::move(containment_);
}

void LFODownloadTask::resume() {
  group_.Enter();
  Log::debug([&] { return "Connecting to " + request_.downloadServer + ":" + std::to_string(request_.downloadPort); });
  if (task_ == nullptr) return finish(Platform::Tls::CancelledError());
  task_->startSecureConnection();
  task_->resume();
  LFOGetRequest get;
  get.agentId = request_.context.agentID;
  get.offset = 0;
  get.path.assign(request_.downloadPath.begin(), request_.downloadPath.end());
  task_->writeData(get.allNetworkData(), timeout_,
                   [self = shared_from_this()](std::optional<Platform::Tls::Error> error) { self->written(error); });
}

void LFODownloadTask::cancel() {
  if (finished_.load() || cancelled_.exchange(true)) return;
  Log::info([&] { return "Cancelling the download from " + request_.downloadServer; });
  if (session_) session_->invalidateAndCancel();
}

void LFODownloadTask::written(std::optional<Platform::Tls::Error> error) {
  if (error) {
    Log::error([&] { return "Failed to send LFO Get Request: " + Platform::Tls::Describe(*error); });
    return finish(std::move(*error));
  }
  // The request is out: the port and name look-ups are contained again from here on.
  dropContainment();
  read(CloudProtoCommon::kSize, CloudProtoCommon::kSize, timeout_, &LFODownloadTask::headerRead);
}

void LFODownloadTask::read(std::size_t minLength, std::size_t maxLength, double timeout, ReadStep step) {
  task_->readData(minLength, maxLength, timeout,
                  [self = shared_from_this(), step](std::optional<std::vector<std::uint8_t>> data, bool atEOF,
                                                    std::optional<Platform::Tls::Error> error) {
                    ((*self).*step)(std::move(data), atEOF, std::move(error));
                  });
}

void LFODownloadTask::failPayloadRead(Communications::StreamReadError error) {
  if (const auto* tls = std::get_if<Platform::Tls::Error>(&error)) {
    Log::error([&] { return "Failed to receive response payload: " + Platform::Tls::Describe(*tls); });
  }
  finish(FromReadError(std::move(error)));
}

void LFODownloadTask::headerRead(std::optional<std::vector<std::uint8_t>> data, bool atEOF,
                                 std::optional<Platform::Tls::Error> error) {
  if (error) {
    Log::error([&] { return "Failed to receive response header: " + Platform::Tls::Describe(*error); });
    return finish(std::move(*error));
  }
  if (atEOF) return finish(Own(Case::unexpectedEOF));
  if (!data || data->empty()) return finish(Own(Case::failedToReadData));
  auto frame = FrameDownloadAnswer(*data);
  if (!frame) return finish(std::move(frame.error()));
  header_ = frame->header;
  if (const auto rest = restTimeout(); !rest) return;
  if (frame->kind == DownloadAnswerFrame::Kind::file) {
    dataLength_ = frame->length;
    return readOffset();
  }
  readOther(frame->length);
}

std::optional<double> LFODownloadTask::restTimeout() {
  if (!std::isfinite(timeout_) || timeout_ <= 0) return 0.0;  // no time-out
  Platform::Clock& clock = Platform::CurrentClock();
  if (restDeadline_ == 0) {
    restDeadline_ = clock.DeadlineAfter(static_cast<std::uint64_t>(timeout_ * Platform::kTicksPerSecond));
  }
  const std::uint64_t now = clock.ContinuousTicks();
  if (now >= restDeadline_) {
    Log::error("Failed to receive response payload: timed out");
    finish(Platform::Tls::TimedOutError());
    return std::nullopt;
  }
  return static_cast<double>(restDeadline_ - now) / Platform::kTicksPerSecond;
}

void LFODownloadTask::readOffset() {
  const auto rest = restTimeout();
  if (!rest) return;
  Communications::readExactly(
      *task_, 4, *rest, [self = shared_from_this()](std::expected<Bytes, Communications::StreamReadError> offset) {
        if (!offset) return self->failPayloadRead(std::move(offset.error()));
        const std::uint32_t value = Data::LoadBe32(offset->data());
        if (value != 0) return self->finish(LFODownloadTaskError::unexpectedNonzeroOffset(value));
        auto target = DownloadTarget::create(self->request_.context.qvPath, self->request_.targetFileName);
        if (!target) {
          Log::error([&] { return "Failed to create the download's file: " + Describe(target.error()); });
          return self->finish(std::move(target.error()));
        }
        self->target_ = std::move(*target);
        self->hasher_ = std::make_unique<SHA256Hasher>();
        self->readData();
      });
}

void LFODownloadTask::readData() {
  if (dataReceived_ == dataLength_) return verifyAndCommit();
  const auto rest = restTimeout();
  if (!rest) return;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, dataLength_ - dataReceived_));
  read(1, want, *rest, &LFODownloadTask::dataRead);
}

void LFODownloadTask::dataRead(std::optional<std::vector<std::uint8_t>> data, bool atEOF,
                               std::optional<Platform::Tls::Error> error) {
  if (error) {
    Log::error([&] { return "Failed to receive response payload: " + Platform::Tls::Describe(*error); });
    return finish(std::move(*error));
  }
  if (data && !data->empty()) {
    // The read asked for no more than the message has left.
    if (data->size() > dataLength_ - dataReceived_) return finish(Own(Case::failedToParseMessagePayload));
    hasher_->update(*data);
    if (auto failed = target_->write(*data)) {
      Log::error([&] { return "Failed to write the download's file: " + Describe(*failed); });
      return finish(std::move(*failed));
    }
    dataReceived_ += data->size();
    if (dataReceived_ == dataLength_) return verifyAndCommit();
  }
  if (atEOF) return finish(Own(Case::unexpectedEOF));
  if (!data || data->empty()) return finish(Own(Case::failedToReadData));
  readData();
}

void LFODownloadTask::verifyAndCommit() {
  const Bytes digest = hasher_->finalize();
  if (digest != request_.encryptedSHA256) return finish(Own(Case::encryptedHashDoesNotMatch));
  if (digest != request_.plaintextSHA256) return finish(Own(Case::plaintextHashDoesNotMatch));
  if (auto failed = target_->commit()) {
    Log::error([&] { return "Failed to write the download's file: " + Describe(*failed); });
    return finish(std::move(*failed));
  }
  finish(std::nullopt);
}

void LFODownloadTask::readOther(std::uint32_t payloadLength) {
  auto parse = [self = shared_from_this()](Bytes payload) {
    Bytes whole(CloudProtoCommon::kSize + payload.size());
    self->header_.Write(whole.data());
    std::copy(payload.begin(), payload.end(), whole.begin() + CloudProtoCommon::kSize);
    auto message = Communications::ParseMessage(self->header_.magic, whole);
    if (!message || *message == nullptr) return self->finish(Own(Case::failedToParseMessagePayload));
    if (const auto* failure = (*message)->As<LFOGetFailure>()) {
      return self->finish(LFODownloadTaskError::lfoGetFailure(
          failure->errorCode, DecodeUtf8Lossy(std::string_view(reinterpret_cast<const char*>(failure->errorMessage.data()),
                                                               failure->errorMessage.size()))));
    }
    self->finish(LFODownloadTaskError::unexpectedResponse(self->header_.magic, (*message)->Description()));
  };
  if (payloadLength == 0) return parse({});
  const auto rest = restTimeout();
  if (!rest) return;
  Communications::readExactly(
      *task_, payloadLength, *rest,
      [self = shared_from_this(), parse](std::expected<Bytes, Communications::StreamReadError> payload) {
        if (!payload) return self->failPayloadRead(std::move(payload.error()));
        parse(std::move(*payload));
      });
}

void LFODownloadTask::finish(std::optional<LFODownloadError> error) {
  if (finished_.exchange(true)) return;
  // Whatever the cancelled stream made the step under way fail with, the attempt ended by a cancel.
  if (cancelled_.load() && error) error = LFODownloadError(Platform::Tls::CancelledError());
  // Nothing of a failed attempt stays: the temporary goes before anyone hears of the outcome.
  target_.reset();
  hasher_.reset();
  session_->invalidateAndCancel();
  dropContainment();
  completionHandler_(request_, std::move(error));
  group_.Leave();
}

}  // namespace LFO
