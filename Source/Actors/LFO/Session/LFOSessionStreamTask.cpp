#include "Source/Actors/LFO/Session/LFOSessionStreamTask.h"

#include <cmath>

#include "CoreUtils/Log.h"
#include "Platform/Clock/Clock.h"
#include "Source/Actors/LFO/Protocol/LFOMessageParsers.h"
#include "Source/Actors/LFO/Session/LFOSessionDelegate.h"
#include "Source/Communications/Protocol/CloudProtoMessageType.h"
#include "Source/Communications/Session/BufferedStream.h"
#include "Source/Morvekd/KernelExtension/ContainmentExemption.h"

namespace LFO {

using Communications::CloudProtoCommon;
using Communications::StreamReadError;

namespace {

LFOReceiveError FromReadError(StreamReadError error) {
  if (auto* tls = std::get_if<Platform::Tls::Error>(&error)) return std::move(*tls);
  return std::get<Communications::StreamTaskError>(error);
}

LFOReceiveResult Fail(LFOSessionStreamTaskError error) { return std::unexpected(LFOReceiveError(std::move(error))); }

void Parse(const CloudProtoCommon& common, ByteView payload, const LFOReceiveCompletion& completion) {
  Bytes whole(CloudProtoCommon::kSize + payload.size());
  common.Write(whole.data());
  std::copy(payload.begin(), payload.end(), whole.begin() + CloudProtoCommon::kSize);
  auto message = Communications::ParseMessage(common.magic, whole);
  if (!message) {
    return completion(
        Fail(LFOSessionStreamTaskError::failedToParseMessagePayload(common.magic, std::move(message.error()))));
  }
  completion(std::move(*message));
}

// Seconds as clock ticks; negative and non-finite values count as none.
std::uint64_t DeadlineAfterSeconds(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0) return Platform::kForever;
  return Platform::CurrentClock().DeadlineAfter(
      static_cast<std::uint64_t>(seconds * static_cast<double>(Platform::kTicksPerSecond)));
}

}  // namespace

LFOSessionStreamTaskError LFOSessionStreamTaskError::failedToParseMessageHeader(Data::Error error) {
  LFOSessionStreamTaskError e;
  e.parseError = std::move(error);
  return e;
}

LFOSessionStreamTaskError LFOSessionStreamTaskError::failedToParseMessagePayload(CloudProtoMagic magic,
                                                                                 MessageParseError error) {
  LFOSessionStreamTaskError e;
  e.kind = Case::failedToParseMessagePayload;
  e.magic = magic;
  e.parseError = std::move(error);
  return e;
}

LFOSessionStreamTaskError LFOSessionStreamTaskError::invalidLength(std::int64_t length) {
  LFOSessionStreamTaskError e;
  e.kind = Case::invalidLength;
  e.length = length;
  return e;
}

std::string Describe(const LFOSessionStreamTaskError& error) {
  using Case = LFOSessionStreamTaskError::Case;
  switch (error.kind) {
    case Case::failedToParseMessageHeader:
      return "failedToParseMessageHeader(" + Communications::Describe(error.parseError) + ")";
    case Case::failedToParseMessagePayload:
      return "failedToParseMessagePayload(" + Communications::Describe(error.magic) + ", " +
             Communications::Describe(error.parseError) + ")";
    case Case::invalidLength:
      return "invalidLength(" + std::to_string(error.length) + ")";
  }
  return "LFOSessionStreamTaskError";
}

std::string Describe(const LFOReceiveError& error) {
  if (const auto* tls = std::get_if<Platform::Tls::Error>(&error)) return Platform::Tls::Describe(*tls);
  if (const auto* read = std::get_if<Communications::StreamTaskError>(&error)) return Communications::Describe(*read);
  return Describe(std::get<LFOSessionStreamTaskError>(error));
}

std::string Describe(const LFOSendError& error) {
  if (const auto* tls = std::get_if<Platform::Tls::Error>(&error)) return Platform::Tls::Describe(*tls);
  return Describe(std::get<PieceError>(error));
}

LFOSessionStreamTask::LFOSessionStreamTask(Key, std::shared_ptr<const QVCommsConfiguration> config)
    : config_(std::move(config)), sendQueue_(Platform::Dispatch::Queue::CreateSerial(kSendQueueLabel)) {}

std::shared_ptr<LFOSessionStreamTask> LFOSessionStreamTask::init(std::shared_ptr<const QVCommsConfiguration> config) {
  if (config == nullptr) {
    Log::error("No communications configuration for the large-file stream");
    return nullptr;
  }
  RegisterLFOMessageParsers();
  auto task = std::make_shared<LFOSessionStreamTask>(Key{}, config);
  auto configuration = Platform::Tls::SessionConfiguration::ephemeralSessionConfiguration();
  configuration.tlsMinimumSupportedProtocol = Platform::Tls::TlsProtocolVersion::tls12;
  task->session_ =
      Platform::Tls::Session::sessionWithConfiguration(configuration, std::make_shared<LFOSessionDelegate>(config));
  task->task_ = task->session_->streamTaskWithHostName(config->terminalServerHostname(), config->terminalServerPort());
  task->reader_ = std::make_shared<Communications::BufferedStream>(task->task_);
  task->containment_ = std::make_unique<ContainmentExemption>(config->terminalServerPort());
  return task;
}

LFOSessionStreamTask::~LFOSessionStreamTask() {
  // A stream dropped without invalidate() must not keep its connection and I/O thread.
  if (task_) task_->cancel();
  if (session_) session_->invalidateAndCancel();
}

void LFOSessionStreamTask::start() {
  task_->startSecureConnection();
  task_->resume();
}

bool LFOSessionStreamTask::holdsContainmentExemption() const {
  std::lock_guard lock(containmentLock_);
  return containment_ != nullptr;
}

void LFOSessionStreamTask::dropContainment() {
  std::unique_ptr<ContainmentExemption> withdrawn;
  std::lock_guard lock(containmentLock_);
  withdrawn = std::move(containment_);
}

std::optional<Platform::Tls::Error> LFOSessionStreamTask::writeSync(Bytes piece) {
  // The write's own time-out ends the wait; a completion that never comes counts as a time-out after
  // twice that. The box outlives a completion that comes later still.
  struct Box {
    std::mutex lock;
    std::optional<Platform::Tls::Error> error;
  };
  auto box = std::make_shared<Box>();
  Platform::Dispatch::Semaphore written;
  const double timeout = timeout_.load();
  task_->writeData(std::move(piece), timeout, [box, written](std::optional<Platform::Tls::Error> error) mutable {
    {
      std::lock_guard lock(box->lock);
      box->error = std::move(error);
    }
    written.Signal();
  });
  if (!written.Wait(DeadlineAfterSeconds(timeout * 2))) return Platform::Tls::TimedOutError();
  std::lock_guard lock(box->lock);
  return box->error;
}

void LFOSessionStreamTask::send(std::shared_ptr<const CloudProtoMessage> message, LFOSendCompletion completion) {
  sendQueue_->Async([self = shared_from_this(), message = std::move(message), completion = std::move(completion)] {
    std::optional<LFOSendError> failure;
    auto pieces = MessagePieces(*message);
    for (;;) {
      PieceResult piece = pieces->next();
      if (!piece) {
        failure = LFOSendError(std::move(piece.error()));
        break;
      }
      if (!*piece) break;
      if (auto error = self->writeSync(std::move(**piece))) {
        failure = LFOSendError(std::move(*error));
        break;
      }
      // The stream carries data now: the server's port needs no exemption any more.
      self->dropContainment();
    }
    pieces.reset();  // the payload's file and size check go before the completion
    completion(std::move(failure));
  });
}

void LFOSessionStreamTask::receive(LFOReceiveCompletion completion) {
  auto reader = reader_;
  const double timeout = timeout_.load();
  Platform::Tls::ByteStream& stream = *reader;
  Communications::readExactly(
      stream, CloudProtoCommon::kSize, timeout,
      [reader, timeout, completion = std::move(completion)](std::expected<Bytes, StreamReadError> header) {
        if (!header) {
          Log::error([&] { return "Failed to receive message header: " + Communications::Describe(header.error()); });
          return completion(std::unexpected(FromReadError(std::move(header.error()))));
        }
        auto common = CloudProtoCommon::from(*header);
        if (!common) return completion(Fail(LFOSessionStreamTaskError::failedToParseMessageHeader(common.error())));
        const std::int64_t payloadLength = std::int64_t{common->size} - std::int64_t{CloudProtoCommon::kSize};
        if (payloadLength < 0) return completion(Fail(LFOSessionStreamTaskError::invalidLength(payloadLength)));
        // The magic decides the parser and the largest message taken, before anything is allocated.
        const auto type = Communications::messageType(common->magic);
        if (!type || type->parser == nullptr) {
          return completion(Fail(LFOSessionStreamTaskError::failedToParseMessagePayload(
              common->magic, CloudProtoError::invalidMagic(static_cast<std::uint16_t>(common->magic)))));
        }
        if (common->size > type->maxSize) {
          return completion(Fail(LFOSessionStreamTaskError::invalidLength(payloadLength)));
        }
        if (payloadLength == 0) return Parse(*common, {}, completion);
        Platform::Tls::ByteStream& s = *reader;
        Communications::readExactly(s, static_cast<std::size_t>(payloadLength), timeout,
                                    [common = *common, completion](std::expected<Bytes, StreamReadError> payload) {
                                      if (!payload) {
                                        Log::error([&] {
                                          return "Failed to receive message payload: " +
                                                 Communications::Describe(payload.error());
                                        });
                                        return completion(std::unexpected(FromReadError(std::move(payload.error()))));
                                      }
                                      Parse(common, *payload, completion);
                                    });
      });
}

void LFOSessionStreamTask::invalidate() {
  task_->cancel();
  session_->invalidateAndCancel();
}

}  // namespace LFO
