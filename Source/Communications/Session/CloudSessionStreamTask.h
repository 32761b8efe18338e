#pragma once
// One TLS connection of the daemon to the cloud terminal server: the URL-session-shaped session and
// stream task for the server the cloud context names, the connect handshake (ConnectV2 out, Established
// back), timed writes, and the back-off delay and connection state it keeps in the context. It holds a
// containment exemption for the server's port from creation until its first successful write.
//
// connect(), send() and invalidateAndCancel() block their caller; completions run on the session's own
// delegate queue, so they never wait on the caller's queue. A completion that arrives after its caller
// stopped waiting only touches state it shares by reference, never the caller's frame.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/Tls/Session.h"
#include "Source/Communications/Session/BufferedStream.h"
#include "Source/Communications/Session/CloudSession.h"
#include "Source/Communications/Session/CloudSessionDelegate.h"

class ContainmentExemption;

namespace Communications {

class CloudContext;

class CloudSessionStreamTask final : public CloudSession {
  struct Key {};

 public:
  static constexpr double kWriteTimeout = 60;
  static constexpr double kReadTimeout = 0;  // none

  // A task for the context's server; none (and a log line) when the context has no configuration or no
  // server. `events` reports the session on the bus (the default throws on the current bus).
  static std::shared_ptr<CloudSessionStreamTask> init(
      std::shared_ptr<CloudContext> context,
      std::shared_ptr<AgentSessionEvents> events = AgentSessionEvents::onEventBus());

  CloudSessionStreamTask(Key, std::shared_ptr<CloudContext> context);
  ~CloudSessionStreamTask() override;
  CloudSessionStreamTask(const CloudSessionStreamTask&) = delete;
  CloudSessionStreamTask& operator=(const CloudSessionStreamTask&) = delete;

  std::expected<UuidBytes, CloudSessionError> connect() override;
  std::expected<void, CloudSessionError> send(const CloudProtoMessage& message) override;
  // The messages joined into one buffer and written as one write with the write time-out: a batch of
  // small messages costs one wait (and one TLS record) instead of one each.
  SendAllResult sendAll(std::span<const CloudProtoMessage* const> messages) override;
  void receiveHeader(ReceiveCompletion completion) override;
  void invalidateAndCancel() override;
  std::optional<Platform::Tls::Error> taskError() const override;
  bool isValid() const { return !taskError().has_value(); }

  double writeTimeout() const { return writeTimeout_; }
  double readTimeout() const { return readTimeout_; }
  void setWriteTimeout(double seconds) { writeTimeout_ = seconds; }
  // True while the containment exemption is still held (until the first successful write).
  bool holdsContainmentExemption() const;

  // The PEM file of authorities that the chain verdict trusts; empty: the system's default store.
  // Read when a task is made. Default: "/Library/QV/CloudTrustAnchors.pem" under the root when it exists.
  static void setTrustAnchorsFile(std::string path);
  static std::string trustAnchorsFile();

 private:
  std::expected<UuidBytes, CloudSessionError> establishProtocol();
  // Writes `bytes` and waits for the write, at most the write time-out; withdraws the containment
  // exemption after the first success.
  std::expected<void, CloudSessionError> write(Bytes bytes);

  std::atomic<double> writeTimeout_{kWriteTimeout};
  std::atomic<double> readTimeout_{kReadTimeout};
  std::shared_ptr<CloudContext> context_;
  std::shared_ptr<Platform::Tls::Session> session_;
  std::shared_ptr<Platform::Tls::StreamTask> task_;
  std::shared_ptr<BufferedStream> reader_;  // the task's reads, buffered
  mutable std::mutex containmentLock_;
  std::unique_ptr<ContainmentExemption> containment_;
};

// The back-off rule: below 20 s the delay grows by 5 s, from 20 s on it stays 20 s.
std::int64_t NextBackOffDelay(std::int64_t delay);

}  // namespace Communications
