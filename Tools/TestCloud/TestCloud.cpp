#include "Tools/TestCloud/TestCloud.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "Platform/Tls/TlsContext.h"
#include "Source/Communications/Protocol/CloudProtoMessageType.h"

namespace TestCloud {

using namespace Communications;
using Clock = std::chrono::steady_clock;

using CtxPtr = Platform::Tls::SslCtxPtr;
using Platform::Tls::TakeOpenSslErrors;

CtxPtr ServerContext(const std::string& cert, const std::string& key, const std::string& ca, std::string& error) {
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || SSL_CTX_use_certificate_file(ctx.get(), cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    error = "cannot load " + cert + ": " + TakeOpenSslErrors();
    return nullptr;
  }
  // Present the chain up to the test CA, as a real server would.
  if (FILE* file = std::fopen(ca.c_str(), "r")) {
    X509* caCert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (caCert != nullptr) SSL_CTX_add0_chain_cert(ctx.get(), caCert);
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  return ctx;
}

Pki Pki::FromDirectory(const std::string& directory) {
  return Pki{directory + "/ca.pem", directory + "/server-localhost.pem", directory + "/server-localhost.key",
             directory + "/server-other.pem", directory + "/server-other.key"};
}

struct Server::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Script script;
  Counters counters;
  std::vector<CloudProtoConnectV2> connects;
  std::vector<std::uint64_t> txIDs;
  std::vector<std::uint64_t> ackTxIDs;
  std::set<std::uint64_t> withheld;     // ids whose one unacknowledged arrival has happened
  std::vector<CloudProtoEvent> outbox;  // every event SendEvent was given, in order
  struct Live {
    int fd;
    int kickFd;  // written when the outbox grows
  };
  std::map<const void*, Live> live;  // connections whose socket is open
  std::vector<std::thread> connectionThreads;
  std::atomic<bool> stopping{false};
  int stopFd = -1;  // becomes readable once, for good, when the server stops
  int listenFd = -1;
  CtxPtr localhostContext;
  CtxPtr otherContext;

  ~State() {
    if (listenFd >= 0) close(listenFd);
    if (stopFd >= 0) close(stopFd);
  }

  template <class F>
  void Update(F&& f) {
    {
      std::lock_guard lock(mutex);
      f(counters);
    }
    changed.notify_all();
  }
};

// One accepted connection, served on its own thread with non-blocking I/O bounded by the script's limit.
class Server::Connection {
 public:
  Connection(State& state, int fd, Script script)
      : state_(state),
        fd_(fd),
        kickFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        script_(std::move(script)),
        deadline_(Clock::now() + script_.connectionLimit) {}

  void Run() {
    {
      std::lock_guard lock(state_.mutex);
      state_.live[this] = State::Live{fd_, kickFd_};
    }
    // A client that hangs up must give this thread EPIPE, not a SIGPIPE for the whole process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    SSL_CTX* ctx = script_.leaf == Script::Leaf::localhost ? state_.localhostContext.get() : state_.otherContext.get();
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    if (!Drive([this] { return SSL_accept(ssl_); })) {
      state_.Update([](Counters& c) { ++c.tlsFailures; });
    } else {
      Serve();
      FlushAcks();  // what was read before Serve ended is still acknowledged, as it was read
      SSL_shutdown(ssl_);
    }
    SSL_free(ssl_);
    {
      // Unlisted before the close, so DropConnections never shuts down a descriptor number reused elsewhere.
      std::lock_guard lock(state_.mutex);
      state_.live.erase(this);
    }
    close(fd_);
    if (kickFd_ >= 0) close(kickFd_);
    state_.Update([](Counters& c) { ++c.closed; });
  }

 private:
  // Runs an OpenSSL call until it succeeds (true) or fails, the peer goes, the server stops or the
  // connection's time is up (false).
  template <class Call>
  bool Drive(Call call) {
    for (;;) {
      ERR_clear_error();
      const int result = call();
      if (result > 0) return true;
      short events = 0;
      switch (SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_READ:
          events = POLLIN;
          break;
        case SSL_ERROR_WANT_WRITE:
          events = POLLOUT;
          break;
        default:
          return false;
      }
      if (!Wait(events)) return false;
    }
  }

  bool Wait(short events) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0 || state_.stopping) return false;
    pollfd fds[2] = {{fd_, events, 0}, {state_.stopFd, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left)) <= 0) return false;
    return (fds[1].revents & POLLIN) == 0;
  }

  bool ReadExact(std::uint8_t* out, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
      std::size_t got = 0;
      if (!Drive([&] { return SSL_read_ex(ssl_, out + done, length - done, &got); })) return false;
      done += got;
    }
    return true;
  }

  bool WriteAll(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      std::size_t put = 0;
      if (!Drive([&] { return SSL_write_ex(ssl_, bytes.data() + done, bytes.size() - done, &put); })) return false;
      done += put;
    }
    return true;
  }

  // Answers nothing and reads nothing more until the connection's limit, the server's stop or the peer's
  // close: a peer writing to it fills the connection's buffers and then waits.
  void StaySilent() {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0 || state_.stopping) return;
      pollfd fds[2] = {{fd_, POLLRDHUP, 0}, {state_.stopFd, POLLIN, 0}};
      if (poll(fds, 2, static_cast<int>(left)) != 0) return;
    }
  }

  bool Reply() {
    switch (script_.reply) {
      case Script::Reply::established: {
        CloudProtoEstablished established;
        established.agentID = script_.agentID;
        Bytes bytes = established.allNetworkData();
        bytes[8] = script_.establishedType;
        {
          // Marked before the answer goes out: a peer that has read it may queue an event at once,
          // and that event is for this connection.
          std::lock_guard lock(state_.mutex);
          nextOutbox_ = state_.outbox.size();
          established_ = true;
        }
        if (!WriteAll(bytes)) return false;
        for (const CloudProtoEvent& event : script_.eventsToSend) {
          if (!WriteAll(event.allNetworkData())) return false;
          state_.Update([](Counters& c) { ++c.eventsSent; });
        }
        return true;
      }
      case Script::Reply::eventAck:
        return WriteAll(CloudProtoEventAck{}.allNetworkData());
      case Script::Reply::closeMidFrame: {
        Bytes bytes = CloudProtoEstablished{}.allNetworkData();
        bytes.resize(12);
        WriteAll(bytes);
        return false;
      }
      case Script::Reply::hugeSize:
        WriteAll(CloudProtoCommon{CloudProtoMagic::event, 1, 0xFFFFFFFF}.allNetworkData());
        StaySilent();
        return false;
      case Script::Reply::silent:
        StaySilent();
        return false;
    }
    return false;
  }

  // Writes the acknowledgements gathered since the last call, as one write (a sensor sending a run of
  // events in one record gets their acknowledgements in one record too), and counts them as sent.
  bool FlushAcks() {
    if (pendingAckCount_ == 0) return true;
    const bool written = WriteAll(pendingAcks_);
    const std::uint64_t count = std::exchange(pendingAckCount_, 0);
    pendingAcks_.clear();
    if (!written) return false;
    state_.Update([count](Counters& c) { c.acksSent += count; });
    return true;
  }

  // Writes the events SendEvent queued since the last call (once the connection is established).
  bool FlushOutbox() {
    std::vector<CloudProtoEvent> events;
    {
      std::lock_guard lock(state_.mutex);
      if (!established_) return true;
      events.assign(state_.outbox.begin() + static_cast<std::ptrdiff_t>(nextOutbox_), state_.outbox.end());
      nextOutbox_ = state_.outbox.size();
    }
    for (const CloudProtoEvent& event : events) {
      if (!WriteAll(event.allNetworkData())) return false;
      state_.Update([](Counters& c) { ++c.eventsSent; });
    }
    return true;
  }

  // At a message boundary: sends what SendEvent queued and waits until the next message begins to
  // arrive. False when the peer goes, the server stops or the connection's time is up.
  bool AwaitNextMessage() {
    for (;;) {
      if (!FlushOutbox()) return false;
      if (SSL_pending(ssl_) > 0) return true;
      // Nothing more decrypted: the acknowledgements of what was read go out together before waiting.
      if (!FlushAcks()) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0 || state_.stopping) return false;
      pollfd fds[3] = {{fd_, POLLIN, 0}, {state_.stopFd, POLLIN, 0}, {kickFd_, POLLIN, 0}};
      if (poll(fds, 3, static_cast<int>(left)) <= 0) return false;
      if ((fds[1].revents & POLLIN) != 0) return false;
      if ((fds[2].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t n = read(kickFd_, &count, sizeof count);
      }
      if (fds[0].revents != 0) return true;
    }
  }

  void Serve() {
    Bytes buffer;
    for (;;) {
      if (!AwaitNextMessage()) return;
      std::uint8_t headerBytes[CloudProtoCommon::kSize];
      if (!ReadExact(headerBytes, sizeof headerBytes)) return;
      const CloudProtoCommon header = *CloudProtoCommon::from(headerBytes);
      if (firstMessage_ && script_.handOver &&
          (header.magic == CloudProtoMagic::lfoPutConnect || header.magic == CloudProtoMagic::lfoGetRequest)) {
        state_.Update([](Counters& c) { ++c.handedOver; });
        script_.handOver(ssl_, fd_, std::span<const std::uint8_t, CloudProtoCommon::kSize>(headerBytes));
        return;
      }
      firstMessage_ = false;
      const auto type = messageType(header.magic);
      if (!type || type->parser == nullptr || header.size < CloudProtoCommon::kSize || header.size > type->maxSize) {
        state_.Update([](Counters& c) { ++c.malformed; });
        return;
      }
      buffer.resize(header.size);
      std::copy(headerBytes, headerBytes + sizeof headerBytes, buffer.begin());
      if (!ReadExact(buffer.data() + CloudProtoCommon::kSize, header.size - CloudProtoCommon::kSize)) return;
      auto message = ParseMessage(header.magic, buffer);
      if (!message) {
        state_.Update([](Counters& c) { ++c.malformed; });
        return;
      }
      if (const auto* connect = (*message)->As<CloudProtoConnectV2>()) {
        {
          std::lock_guard lock(state_.mutex);
          state_.connects.push_back(*connect);
        }
        state_.Update([](Counters& c) { ++c.connectMessages; });
        if (!Reply()) return;
      } else if (const auto* event = (*message)->As<CloudProtoEvent>()) {
        {
          std::lock_guard lock(state_.mutex);
          state_.txIDs.push_back(event->txID);
        }
        state_.Update([&](Counters& c) {
          ++c.events;
          c.eventBytes += header.size;
        });
        bool ack = script_.acks == Script::Acks::all ||
                   (script_.acks == Script::Acks::chosen && script_.ackTxIDs.contains(event->txID));
        if (script_.acks == Script::Acks::allButWithheld) {
          std::lock_guard lock(state_.mutex);
          ack = !script_.withheldOnce.contains(event->txID) || !state_.withheld.insert(event->txID).second;
        }
        if (ack) {
          CloudProtoEventAck reply;
          reply.txID = event->txID;
          const Bytes bytes = reply.allNetworkData();
          pendingAcks_.insert(pendingAcks_.end(), bytes.begin(), bytes.end());
          ++pendingAckCount_;
        }
        if (++eventsRead_ >= script_.eventsReadLimit) {
          FlushAcks();
          StaySilent();
          return;
        }
      } else if (const auto* ack = (*message)->As<CloudProtoEventAck>()) {
        {
          std::lock_guard lock(state_.mutex);
          state_.ackTxIDs.push_back(ack->txID);
        }
        state_.Update([](Counters& c) { ++c.acksReceived; });
      } else {
        state_.Update([](Counters& c) { ++c.malformed; });  // an Established message from a sensor
        return;
      }
    }
  }

  State& state_;
  int fd_;
  int kickFd_;
  Script script_;
  Bytes pendingAcks_;  // acknowledgements read but not written yet
  std::uint64_t pendingAckCount_ = 0;
  bool firstMessage_ = true;  // nothing read on the connection yet (only then is it handed over)
  std::uint64_t eventsRead_ = 0;
  bool established_ = false;    // under state_.mutex
  std::size_t nextOutbox_ = 0;  // under state_.mutex
  Clock::time_point deadline_;
  SSL* ssl_ = nullptr;
};

std::unique_ptr<Server> Server::Start(const Pki& pki, Script script, std::uint16_t port, std::string& error) {
  std::unique_ptr<Server> server(new Server());
  auto state = std::make_shared<State>();
  state->script = std::move(script);
  state->localhostContext = ServerContext(pki.localhostCertFile, pki.localhostKeyFile, pki.caFile, error);
  if (!state->localhostContext) return nullptr;
  state->otherContext = ServerContext(pki.otherCertFile, pki.otherKeyFile, pki.caFile, error);
  if (!state->otherContext) return nullptr;

  state->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state->listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int one = 1;
  setsockopt(state->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (state->stopFd < 0 || state->listenFd < 0 ||
      bind(state->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(state->listenFd, 64) != 0 ||
      getsockname(state->listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error = std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
    return nullptr;
  }
  server->port_ = ntohs(address.sin_port);
  server->state_ = std::move(state);
  server->acceptThread_ = std::thread([raw = server.get()] { raw->AcceptLoop(); });
  return server;
}

Server::~Server() { Stop(); }

void Server::AcceptLoop() {
  State& state = *state_;
  for (;;) {
    pollfd fds[2] = {{state.listenFd, POLLIN, 0}, {state.stopFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (state.stopping) return;
    const int fd = accept4(state.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(state.mutex);
    ++state.counters.connections;
    state.connectionThreads.emplace_back([&state, fd, script = state.script] { Connection(state, fd, script).Run(); });
    state.changed.notify_all();
  }
}

void Server::SetScript(Script script) {
  std::lock_guard lock(state_->mutex);
  state_->script = std::move(script);
}

void Server::SendEvent(CloudProtoEvent event) {
  std::lock_guard lock(state_->mutex);
  state_->outbox.push_back(std::move(event));
  const std::uint64_t one = 1;
  for (const auto& [connection, live] : state_->live) {
    [[maybe_unused]] ssize_t n = write(live.kickFd, &one, sizeof one);
  }
}

std::size_t Server::DropConnections() {
  std::size_t cut = 0;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& [connection, live] : state_->live) {
      if (shutdown(live.fd, SHUT_RDWR) == 0) ++cut;
    }
    state_->counters.dropped += cut;
  }
  state_->changed.notify_all();
  return cut;
}

Counters Server::counters() const {
  std::lock_guard lock(state_->mutex);
  return state_->counters;
}

std::vector<CloudProtoConnectV2> Server::connectMessages() const {
  std::lock_guard lock(state_->mutex);
  return state_->connects;
}

std::vector<std::uint64_t> Server::receivedTxIDs() const {
  std::lock_guard lock(state_->mutex);
  return state_->txIDs;
}

std::vector<std::uint64_t> Server::receivedAckTxIDs() const {
  std::lock_guard lock(state_->mutex);
  return state_->ackTxIDs;
}

bool Server::WaitUntil(const std::function<bool(const Counters&)>& done, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return done(state_->counters); });
}

void Server::Stop() {
  if (!state_ || state_->stopping.exchange(true)) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(state_->stopFd, &one, sizeof one);
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    threads.swap(state_->connectionThreads);
    // A connection handed over blocks in its reads rather than watching the stop: its socket is cut.
    for (const auto& [connection, live] : state_->live) shutdown(live.fd, SHUT_RDWR);
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace TestCloud
