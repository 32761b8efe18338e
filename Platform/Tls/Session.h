#pragma once
// TLS sessions and stream tasks over OpenSSL, shaped like the platform's URL sessions so that session
// code maps onto them one to one: a session has a configuration and a delegate and makes stream tasks to
// a host and port; a task starts TLS, resumes, reads and writes with time-outs, and is cancelled.
// Every completion and delegate call runs on the session's serial delegate queue, in order.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Tls/ByteStream.h"
#include "Platform/Tls/ServerTrust.h"

namespace Platform::Tls {

class Session;
class StreamTask;

enum class TlsProtocolVersion : std::uint8_t { tls12, tls13 };

struct SessionConfiguration {
  // Nothing is kept on disk by this layer in any case (no session cache, no cookies).
  static SessionConfiguration ephemeralSessionConfiguration() { return {}; }

  TlsProtocolVersion tlsMinimumSupportedProtocol = TlsProtocolVersion::tls12;
  // PEM file of trusted certificate authorities for the chain verdict; empty: OpenSSL's default store.
  std::string trustAnchorsFile;
  // Longest time from resume() until the connection is ready for the trust challenge: name resolution,
  // TCP connect and the TLS handshake. A server that accepts and never answers fails the task with the
  // POSIX time-out. 0 or less: no limit.
  double connectionSetupTimeout = 60;
};

// The delegate's calls, on the session's delegate queue.
class SessionDelegate {
 public:
  virtual ~SessionDelegate() = default;
  // Server-trust challenge: after the TLS handshake, before any data. Answer exactly once, on any thread.
  // The default handling accepts the server when the chain verdict is proceed or unspecified.
  virtual void urlSession(Session& session, StreamTask& task, const AuthenticationChallenge& challenge,
                          ChallengeCompletion completionHandler);
  // The task ended: no error, or why (a cancel gives the URL domain's cancelled code).
  virtual void urlSession(Session& session, StreamTask& task, const std::optional<Error>& error);
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // A session with its own serial delegate queue (made here when `delegateQueue` is null).
  static std::shared_ptr<Session> sessionWithConfiguration(SessionConfiguration configuration,
                                                           std::shared_ptr<SessionDelegate> delegate,
                                                           std::shared_ptr<Dispatch::Queue> delegateQueue = nullptr);
  ~Session();

  // A suspended stream task to `host`:`port`; none once the session is invalidated.
  std::shared_ptr<StreamTask> streamTaskWithHostName(const std::string& host, std::uint16_t port);
  // No new tasks; running tasks go on to their end.
  void finishTasksAndInvalidate();
  // No new tasks; running tasks are cancelled.
  void invalidateAndCancel();

  const std::shared_ptr<Dispatch::Queue>& delegateQueue() const { return delegateQueue_; }
  const std::shared_ptr<SessionDelegate>& delegate() const { return delegate_; }
  const SessionConfiguration& configuration() const { return configuration_; }

  struct Shared;  // OpenSSL context and the timer queue, shared with the tasks

 private:
  Session() = default;

  SessionConfiguration configuration_;
  std::shared_ptr<SessionDelegate> delegate_;
  std::shared_ptr<Dispatch::Queue> delegateQueue_;
  std::shared_ptr<Shared> shared_;
  std::mutex mutex_;
  bool invalidated_ = false;
  std::vector<std::weak_ptr<StreamTask>> tasks_;
};

enum class TaskState : std::uint8_t { suspended, running, canceling, completed };

class StreamTask : public ByteStream, public std::enable_shared_from_this<StreamTask> {
 public:
  ~StreamTask() override;

  // Asks for TLS on the connection; the handshake runs once the task is resumed, before any data.
  void startSecureConnection();
  // Starts the task: resolve, connect and, when asked, the TLS handshake and the trust challenge.
  void resume();
  // Ends the task: pending and later operations fail with the cancelled error.
  void cancel();

  void readData(std::size_t minLength, std::size_t maxLength, double timeoutSeconds,
                ReadCompletion completion) override;
  void writeData(std::vector<std::uint8_t> data, double timeoutSeconds, WriteCompletion completion) override;
  // writeData whose completion, when the write succeeds, runs where the last byte is handed to the
  // connection instead of on the delegate queue (failures still go there): for a completion that only
  // hands the result to a thread waiting for it. While the connection is served and no other write is
  // queued or under way, the calling thread writes the bytes itself, and the completion may run on it
  // before this returns; otherwise on the task's I/O thread. Either way no thread hands the write over
  // to another and back. Such a completion must be quick and must not call into the task.
  void writeDataCompletingInPlace(std::vector<std::uint8_t> data, double timeoutSeconds, WriteCompletion completion);
  std::optional<Endpoint> localEndpoint() const override;

  // Bytes handed to the connection so far (application bytes, before TLS framing).
  std::uint64_t countOfBytesSent() const;
  // The error that ended the task, once it has one.
  std::optional<Error> error() const;
  TaskState state() const;
  const std::string& host() const;
  std::uint16_t port() const;

  class Engine;

 private:
  friend class Session;
  explicit StreamTask(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  std::shared_ptr<Engine> engine_;
};

}  // namespace Platform::Tls
