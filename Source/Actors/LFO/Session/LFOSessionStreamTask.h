#pragma once
// One TLS stream per large-file transfer to the cloud's terminal server: the server pinned by the
// configuration's certificates, sends written piece by piece on a serial queue (a payload is read from
// its file only as its pieces go out), and receives that read one whole message and parse it by its
// magic. The server's port is exempted from network containment from creation until the first piece
// is written.
//
// Completions of sends run on the send queue; completions of receives on the session's callback queue.
// A completion only touches what it captured, so one arriving after the owner gave up is harmless.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Tls/Session.h"
#include "Source/Actors/LFO/Protocol/PieceStream.h"
#include "Source/Communications/Protocol/ReadExactly.h"
#include "Source/Core/Configuration/QVCommsConfiguration.h"

class ContainmentExemption;

namespace LFO {

struct LFOSessionStreamTaskError {
  enum class Case : std::uint8_t {
    failedToParseMessageHeader,   // parseError: the header's
    failedToParseMessagePayload,  // magic, parseError
    invalidLength,                // length: message_size - 8, or what a too large message would need
  };
  Case kind = Case::failedToParseMessageHeader;
  MessageParseError parseError;
  CloudProtoMagic magic{};
  std::int64_t length = 0;

  static LFOSessionStreamTaskError failedToParseMessageHeader(Data::Error error);
  static LFOSessionStreamTaskError failedToParseMessagePayload(CloudProtoMagic magic, MessageParseError error);
  static LFOSessionStreamTaskError invalidLength(std::int64_t length);
  friend bool operator==(const LFOSessionStreamTaskError&, const LFOSessionStreamTaskError&) = default;
};

using LFOReceiveError = std::variant<Platform::Tls::Error, Communications::StreamTaskError, LFOSessionStreamTaskError>;
using LFOReceiveResult = std::expected<Communications::MessagePtr, LFOReceiveError>;
using LFOReceiveCompletion = std::function<void(LFOReceiveResult)>;

// A send fails with the write's error or with what ended the message's pieces.
using LFOSendError = std::variant<Platform::Tls::Error, PieceError>;
using LFOSendCompletion = std::function<void(std::optional<LFOSendError>)>;

std::string Describe(const LFOSessionStreamTaskError& error);
std::string Describe(const LFOReceiveError& error);
std::string Describe(const LFOSendError& error);

class LFOSessionStreamTask : public std::enable_shared_from_this<LFOSessionStreamTask> {
  struct Key {};

 public:
  static constexpr double kTimeout = 600;
  static constexpr const char* kSendQueueLabel = "com.quorvantine.morvek.LFOSessionStreamTask.send";

  // A stream to the configuration's terminal server, not started; none without a configuration.
  static std::shared_ptr<LFOSessionStreamTask> init(std::shared_ptr<const QVCommsConfiguration> config);
  LFOSessionStreamTask(Key, std::shared_ptr<const QVCommsConfiguration> config);
  ~LFOSessionStreamTask();
  LFOSessionStreamTask(const LFOSessionStreamTask&) = delete;
  LFOSessionStreamTask& operator=(const LFOSessionStreamTask&) = delete;

  // Starts TLS and the stream; once, before the first send.
  void start();
  // Writes the message's pieces in order; `completion` gets the first error, or none. The message is
  // kept until its last piece is written.
  void send(std::shared_ptr<const CloudProtoMessage> message, LFOSendCompletion completion);
  // Reads, frames and parses the next message. One receive at a time.
  void receive(LFOReceiveCompletion completion);
  // Ends the session and its stream; the owner calls it when the transfer ends, whatever the outcome.
  void invalidate();

  double timeout() const { return timeout_.load(); }
  void setTimeout(double seconds) { timeout_.store(seconds); }
  bool holdsContainmentExemption() const;

 private:
  std::optional<Platform::Tls::Error> writeSync(Bytes piece);
  void dropContainment();

  std::atomic<double> timeout_{kTimeout};
  std::shared_ptr<const QVCommsConfiguration> config_;
  std::shared_ptr<Platform::Tls::Session> session_;
  std::shared_ptr<Platform::Tls::StreamTask> task_;
  std::shared_ptr<Platform::Tls::ByteStream> reader_;  // the task's reads, buffered
  std::shared_ptr<Platform::Dispatch::Queue> sendQueue_;
  mutable std::mutex containmentLock_;
  std::unique_ptr<ContainmentExemption> containment_;
};

}  // namespace LFO
