#pragma once
// A privileged local service and its clients. The service named N listens on the Unix stream socket
// /var/run/qvxpc/N under the root prefix (mode 0600, so only its owner's processes connect); a peer is
// identified by SO_PEERCRED and its process's identity when it was accepted. One request and one reply
// per call, framed as Frame.h says; each new connection is judged on a thread of its own, and a
// connection serves its calls in order on a thread of its own.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/CodeSigning/CodeSigning.h"

namespace Platform::Xpc {

// The socket path of service `serviceName`.
std::string ServiceSocketPath(std::string_view serviceName);

// Who is at the other end: its credentials when it connected, and its process's identity when it was
// accepted (start time and program layout), which tells that process apart from a later one with the
// same pid and from the same process once it has exec'd another program. All zero when the process
// could not be read.
struct AuditToken {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  CodeSigning::ProcessIdentity process;
};

// The object a connection exports: answers `selector` by calling `reply` exactly once, or returns false
// for a selector it does not know (the connection is then closed).
class ExportedObject {
 public:
  virtual ~ExportedObject() = default;
  virtual bool Call(std::string_view selector, const std::function<void(std::string)>& reply) = 0;
};

class Connection {
 public:
  // A connection with no request for `idleTimeout` (or whose peer does not take a reply within it) is
  // closed.
  Connection(int fd, AuditToken token, std::chrono::milliseconds idleTimeout = std::chrono::minutes(1));
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const AuditToken& auditToken() const { return token_; }
  pid_t processIdentifier() const { return token_.pid; }
  void setExportedObject(std::shared_ptr<ExportedObject> object);
  // Starts serving calls; a connection that is never resumed is closed once the delegate returns. Does
  // nothing once the connection is invalidated.
  void resume();
  bool resumed() const;
  // True once a resumed connection has stopped serving (the peer closed it, went idle, or a call failed).
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  // Set once the connection is invalidated: a check of its peer still in progress should give up.
  std::shared_ptr<const std::atomic<bool>> abandonment() const { return abandoned_; }
  bool abandoned() const { return abandoned_->load(std::memory_order_acquire); }
  // Closes the connection and waits for its calls to end. Not from inside a call.
  void invalidate();

 private:
  void Serve();

  int fd_;
  AuditToken token_;
  std::chrono::milliseconds idleTimeout_;
  mutable std::mutex mutex_;
  std::shared_ptr<ExportedObject> exported_;
  bool resumed_ = false;
  std::atomic<bool> finished_{false};
  std::shared_ptr<std::atomic<bool>> abandoned_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

class Listener;
class ListenerDelegate {
 public:
  virtual ~ListenerDelegate() = default;
  // Runs for each new connection on a thread of its own (several may run at once): true after
  // configuring and resuming it. A check that may take long should give up once the connection is
  // abandoned (the listener is being invalidated).
  virtual bool shouldAcceptNewConnection(Listener& listener, const std::shared_ptr<Connection>& connection) = 0;
};

class Listener {
 public:
  // What a listener holds at most: connections being judged or served (a newer one is closed at once),
  // how long a connection may sit idle, and how long accepting pauses while the process is out of
  // descriptors.
  struct Limits {
    std::size_t maxConnections = 32;
    std::chrono::milliseconds idleTimeout = std::chrono::minutes(1);
    std::chrono::milliseconds exhaustedPause = std::chrono::milliseconds(250);
  };

  static std::shared_ptr<Listener> initWithMachServiceName(std::string serviceName);
  explicit Listener(std::string serviceName);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const std::string& serviceName() const { return serviceName_; }
  // The delegate is not owned; it must outlive the listener's accepting.
  void setDelegate(ListenerDelegate* delegate);
  // Before resume.
  void setLimits(Limits limits);
  // Binds the service socket (replacing a stale one) and starts accepting. False, with errno's value in
  // `error`, when the socket cannot be set up.
  bool resume(int* error = nullptr);
  // Stops accepting, abandons the checks in progress, closes every connection and waits for their
  // threads.
  void invalidate();

 private:
  struct Check;
  void Accept();
  void Admit(int fd);
  void Judge(Check& check);
  // Lets go of finished checks and connections; the number left. Under `mutex_`.
  std::size_t Reap();

  std::string serviceName_;
  std::mutex mutex_;
  ListenerDelegate* delegate_ = nullptr;
  Limits limits_;
  bool stopping_ = false;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
  std::vector<std::unique_ptr<Check>> checks_;
  std::vector<std::shared_ptr<Connection>> connections_;
};

// The client side: a connection to a service and its calls.
class Client {
 public:
  // errno's value when the service socket cannot be reached; EAGAIN when the service has not taken the
  // connection within two seconds (it stopped accepting and its queue of pending connections is full).
  static std::expected<std::unique_ptr<Client>, int> Connect(std::string_view serviceName);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The reply to `selector`, or errno's value: ECONNRESET when the service closed the connection
  // (refused the client, or does not know the call), ETIMEDOUT when no reply came within `timeout`,
  // EMSGSIZE for a reply longer than kMaxReplyBytes.
  std::expected<std::string, int> Call(std::string_view selector, std::chrono::milliseconds timeout);
  // Ends a call in progress on another thread (it fails with ECONNRESET) and every later one. The
  // client stays valid until destroyed.
  void Cancel();

 private:
  explicit Client(int fd) : fd_(fd) {}
  int fd_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace Platform::Xpc
