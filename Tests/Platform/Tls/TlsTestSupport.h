#pragma once
// Helpers for tests that drive TLS stream tasks against the loopback test cloud: a delegate that records
// challenges and completions, and one-shot results to wait on (bounded in real time).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "Platform/Tls/Session.h"
#include "Source/Communications/Protocol/CloudReceive.h"
#include "Tools/TestCloud/TestCloud.h"

namespace TlsTesting {

inline std::string PkiDir() { return std::string(QV_SOURCE_DIR) + "/Tests/Fixtures/Pki"; }
inline std::string PkiFile(const char* name) { return PkiDir() + "/" + name; }

inline std::vector<std::uint8_t> DerOfPem(const std::string& path) {
  std::vector<std::uint8_t> der;
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return der;
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (cert == nullptr) return der;
  const int length = i2d_X509(cert, nullptr);
  der.resize(static_cast<std::size_t>(length));
  unsigned char* out = der.data();
  i2d_X509(cert, &out);
  X509_free(cert);
  return der;
}

// A value delivered once from another thread.
template <class T>
class Once {
 public:
  void Set(T value) {
    // Notify under the lock: the waiter may destroy this object as soon as it sees the value.
    std::lock_guard lock(mutex_);
    if (value_) {
      ++extra_;
    } else {
      value_.emplace(std::move(value));
    }
    cv_.notify_all();
  }
  // Waits (real time, bounded so a broken test fails instead of hanging).
  std::optional<T> Await(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return value_.has_value(); });
    return value_;
  }
  bool IsSet() const {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }
  int ExtraCalls() const {
    std::lock_guard lock(mutex_);
    return extra_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> value_;
  int extra_ = 0;
};

struct ChallengeSeen {
  Platform::Tls::AuthenticationChallenge challenge;
  std::string queueLabel;
  std::uint64_t connectMessagesAtChallenge = 0;
};

class RecordingDelegate : public Platform::Tls::SessionDelegate {
 public:
  // How to answer; with holdAnswer the answer waits until Answer() is called.
  Platform::Tls::AuthChallengeDisposition disposition = Platform::Tls::AuthChallengeDisposition::useCredential;
  bool holdAnswer = false;
  const TestCloud::Server* cloud = nullptr;

  Once<ChallengeSeen> challenge;
  Once<std::optional<Platform::Tls::Error>> completed;

  void urlSession(Platform::Tls::Session&, Platform::Tls::StreamTask&, const Platform::Tls::AuthenticationChallenge& c,
                  Platform::Tls::ChallengeCompletion completionHandler) override {
    ChallengeSeen seen{c, Platform::Dispatch::Queue::CurrentLabel(),
                       cloud != nullptr ? cloud->counters().connectMessages : 0};
    {
      std::lock_guard lock(mutex_);
      pending_ = std::move(completionHandler);
      trust_ = c.protectionSpace.serverTrust;
    }
    challenge.Set(seen);
    if (!holdAnswer) Answer();
  }

  void urlSession(Platform::Tls::Session&, Platform::Tls::StreamTask&,
                  const std::optional<Platform::Tls::Error>& error) override {
    completed.Set(error);
  }

  void Answer() {
    Platform::Tls::ChallengeCompletion handler;
    std::shared_ptr<const Platform::Tls::ServerTrust> trust;
    {
      std::lock_guard lock(mutex_);
      handler = std::move(pending_);
      trust = trust_;
    }
    if (!handler) return;
    if (disposition == Platform::Tls::AuthChallengeDisposition::useCredential) {
      handler(disposition, Platform::Tls::Credential::initWithTrust(trust));
    } else {
      handler(disposition, std::nullopt);
    }
  }

 private:
  std::mutex mutex_;
  Platform::Tls::ChallengeCompletion pending_;
  std::shared_ptr<const Platform::Tls::ServerTrust> trust_;
};

inline constexpr const char* kDelegateQueueLabel = "test.tls.delegate";

struct Client {
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<Platform::Tls::Session> session;
  std::shared_ptr<Platform::Tls::StreamTask> task;

  // A task to 127.0.0.1's test cloud under `host`, trusting the test CA (or `anchors`).
  void Open(const std::string& host, std::uint16_t port, std::string anchors = PkiFile("ca.pem")) {
    Platform::Tls::SessionConfiguration configuration =
        Platform::Tls::SessionConfiguration::ephemeralSessionConfiguration();
    configuration.trustAnchorsFile = std::move(anchors);
    session = Platform::Tls::Session::sessionWithConfiguration(
        configuration, delegate, Platform::Dispatch::Queue::CreateSerial(kDelegateQueueLabel));
    task = session->streamTaskWithHostName(host, port);
    task->startSecureConnection();
  }

  // Cancels and drops everything; waits for the completion and for every block already on the delegate
  // queue, so that the last references go here and no thread outlives the test.
  void Close() {
    if (task) {
      task->cancel();
      delegate->completed.Await();
      session->delegateQueue()->Sync([] {});
    }
    task.reset();
    session.reset();
  }
  ~Client() { Close(); }

  std::optional<Platform::Tls::Error> Write(std::vector<std::uint8_t> bytes, double timeout = 10) {
    Once<std::optional<Platform::Tls::Error>> done;
    task->writeData(std::move(bytes), timeout, [&](std::optional<Platform::Tls::Error> e) { done.Set(e); });
    auto result = done.Await();
    EXPECT_TRUE(result.has_value()) << "write never completed";
    return result.value_or(Platform::Tls::PosixError(0, "no completion"));
  }

  Communications::ReceiveResult Receive(double timeout = 10) {
    Once<std::shared_ptr<Communications::ReceiveResult>> done;
    Communications::receiveHeader(task, timeout, [&](Communications::ReceiveResult r) {
      done.Set(std::make_shared<Communications::ReceiveResult>(std::move(r)));
    });
    auto result = done.Await();
    if (!result) {
      ADD_FAILURE() << "receive never completed";
      return std::unexpected(Communications::CloudReceiveError(Communications::StreamTaskError::failedToReadData));
    }
    return std::move(**result);
  }
};

// A loopback port of the kernel's choice, held for the object's life by a socket that never listens: a
// connection to it is refused, the kernel gives it to no other socket of the machine, and a server that
// sets SO_REUSEADDR (the test cloud, openssl s_server) can still listen on it. A port released before
// its server listens could meanwhile go to a listener of another process running tests.
class ReservedPort {
 public:
  ReservedPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const int one = 1;
    if (fd_ >= 0 && setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
    EXPECT_NE(port_, 0) << "no loopback port could be reserved";
  }
  ~ReservedPort() {
    if (fd_ >= 0) close(fd_);
  }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port_ = 0;
};

inline std::unique_ptr<TestCloud::Server> StartCloud(TestCloud::Script script = {}) {
  std::string error;
  auto server = TestCloud::Server::Start(TestCloud::Pki::FromDirectory(PkiDir()), std::move(script), 0, error);
  EXPECT_NE(server, nullptr) << error;
  return server;
}

}  // namespace TlsTesting
