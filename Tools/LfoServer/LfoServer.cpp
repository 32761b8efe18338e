#include "Tools/LfoServer/LfoServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <set>
#include <utility>

#include <openssl/ssl.h>

#include "Source/Actors/LFO/Protocol/LFOGetMessages.h"
#include "Source/Actors/LFO/Protocol/LFOMessageParsers.h"
#include "Source/Actors/LFO/Protocol/LFOPutMessages.h"
#include "Source/utils/BigEndian.h"

namespace LfoServer {

using Communications::CloudProtoCommon;
using Communications::CloudProtoMagic;
using Clock = std::chrono::steady_clock;

struct Server::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Script script;
  Counters counters;
  std::vector<Upload> uploads;
  std::vector<LFO::LFOPutRequest> requests;
  std::vector<Bytes> getPaths;
  bool holdsReleased = false;
  std::vector<Get> gets;
  std::deque<Script> queued;  // scripts of the next connections
  std::set<int> live;         // sockets of connections being served
  std::vector<std::thread> threads;
  bool stopping = false;
  int listenFd = -1;
  Platform::Tls::SslCtxPtr localhost, other;

  template <class F>
  void Update(F&& f) {
    {
      std::lock_guard lock(mutex);
      f(*this);
    }
    changed.notify_all();
  }
};

namespace {

constexpr std::size_t kChunk = 64 * 1024;

class Connection {
 public:
  Connection(Server::State& state, int fd, Script script)
      : state_(state), fd_(fd), script_(std::move(script)), deadline_(Clock::now() + script_.connectionLimit) {}

  void Run() {
    BoundTheSocket();
    SSL_CTX* ctx = script_.leaf == TestCloud::Script::Leaf::localhost ? state_.localhost.get() : state_.other.get();
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    if (SSL_accept(ssl_) != 1) {
      state_.Update([](Server::State& s) { ++s.counters.tlsFailures; });
    } else {
      while (ServeOne()) {
      }
      SSL_shutdown(ssl_);
    }
    SSL_free(ssl_);
  }

  // Serves a connection another server accepted, whose first header it read; `ssl` stays the caller's.
  void RunHandedOver(SSL* ssl, std::span<const std::uint8_t, CloudProtoCommon::kSize> firstHeader) {
    BoundTheSocket();
    ssl_ = ssl;
    firstHeader_.emplace(firstHeader.begin(), firstHeader.end());
    while (ServeOne()) {
    }
    ssl_ = nullptr;
  }

 private:
  // Blocking I/O bounded by the script's limit; a client that hangs up gives this thread EPIPE, not a
  // SIGPIPE for the process.
  void BoundTheSocket() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    timeval limit{};
    const auto ms = script_.connectionLimit.count();
    limit.tv_sec = ms / 1000;
    limit.tv_usec = (ms % 1000) * 1000;
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }

  bool Read(std::uint8_t* out, std::size_t length) {
    while (length > 0) {
      if (Clock::now() >= deadline_) return false;
      const int got = SSL_read(ssl_, out, static_cast<int>(std::min<std::size_t>(length, 1 << 30)));
      if (got <= 0) return false;
      out += got;
      length -= static_cast<std::size_t>(got);
    }
    return true;
  }
  bool Write(const Bytes& bytes) {
    return bytes.empty() ||
           SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  void Malformed() {
    state_.Update([](Server::State& s) { ++s.counters.malformed; });
  }
  // Waits until the connection's bound or the server's stop.
  void Stall() {
    std::unique_lock lock(state_.mutex);
    state_.changed.wait_until(lock, deadline_, [&] { return state_.stopping; });
  }
  // Waits, counted as holding, until the holds are released, the server stops or the connection's bound.
  void Hold() {
    std::unique_lock lock(state_.mutex);
    ++state_.counters.holding;
    state_.changed.notify_all();
    state_.changed.wait_until(lock, deadline_, [&] { return state_.stopping || state_.holdsReleased; });
    --state_.counters.holding;
  }
  // Reads the rest of a message of at most `cap` bytes whose header is `common`.
  std::optional<Bytes> Whole(const CloudProtoCommon& common, std::size_t cap) {
    if (common.size < CloudProtoCommon::kSize || common.size > cap) return std::nullopt;
    Bytes whole(common.size);
    common.Write(whole.data());
    if (!Read(whole.data() + CloudProtoCommon::kSize, whole.size() - CloudProtoCommon::kSize)) return std::nullopt;
    return whole;
  }

  // Sends `answer`, or the scripted fault when it is due at `at`; false when the connection ends.
  bool Answer(const Bytes& answer, Script::FaultAt at) {
    if (script_.fault == Script::Fault::none || script_.faultAt != at) return Write(answer);
    Bytes header(8);
    const auto magic = static_cast<CloudProtoMagic>(Data::LoadBe16(answer.data()));
    switch (script_.fault) {
      case Script::Fault::none:
        break;
      case Script::Fault::closeAfterBytes:
        Write(Bytes(answer.begin(),
                    answer.begin() + static_cast<std::ptrdiff_t>(std::min(script_.closeAfter, answer.size()))));
        return false;
      case Script::Fault::messageSize4:
        CloudProtoCommon{magic, 1, 4}.Write(header.data());
        Write(header);
        Stall();
        return false;
      case Script::Fault::unknownMagic:
        CloudProtoCommon{static_cast<CloudProtoMagic>(0x1234), 1, 8}.Write(header.data());
        Write(header);
        Stall();
        return false;
      case Script::Fault::hugeSize:
        CloudProtoCommon{magic, 1, 0xFFFFFFFF}.Write(header.data());
        Write(header);
        Stall();
        return false;
      case Script::Fault::stall:
        Stall();
        return false;
      case Script::Fault::stallAfterBytes:
        Write(Bytes(answer.begin(),
                    answer.begin() + static_cast<std::ptrdiff_t>(std::min(script_.closeAfter, answer.size()))));
        Stall();
        return false;
      case Script::Fault::announcedSize: {
        Bytes told = answer;
        CloudProtoCommon{magic, 1, script_.announcedSize}.Write(told.data());
        Write(told);
        return false;
      }
      case Script::Fault::connectReply9: {
        Bytes nine(9, 0);
        CloudProtoCommon{CloudProtoMagic::lfoPutConnectReplyOK, 1, 9}.Write(nine.data());
        Write(nine);
        Stall();
        return false;
      }
      case Script::Fault::wrongType:
        if (magic == CloudProtoMagic::lfoPutConnectReplyOK) {
          LFO::LFOPutResponseOK ok;
          return Write(ok.allNetworkData());
        }
        return Write(LFO::LFOPutConnectReplyOK{}.allNetworkData());
    }
    return Write(answer);
  }

  bool ServeOne() {
    Bytes head(CloudProtoCommon::kSize);
    if (firstHeader_) {
      head = std::exchange(firstHeader_, std::nullopt).value();
    } else if (!Read(head.data(), head.size())) {
      return false;
    }
    const auto common = CloudProtoCommon::from(head);
    if (!common) return false;
    switch (common->magic) {
      case CloudProtoMagic::lfoPutConnect: {
        auto whole = Whole(*common, 4096);
        if (!whole || !LFO::LFOPutConnect::from(*whole)) return Malformed(), false;
        state_.Update([](Server::State& s) { ++s.counters.connects; });
        return Answer(LFO::LFOPutConnectReplyOK{}.allNetworkData(), Script::FaultAt::connect);
      }
      case CloudProtoMagic::lfoPutRequest: {
        auto whole = Whole(*common, LFO::LFOPutRequest::kFixedSize + LFO::kMaxNameBytes);
        auto request = whole ? LFO::LFOPutRequest::from(*whole) : std::unexpected(LFO::MessageParseError{});
        if (!request) return Malformed(), false;
        request_ = *request;
        state_.Update([&](Server::State& s) {
          ++s.counters.requests;
          s.requests.push_back(*request);
        });
        const std::uint32_t streamID = script_.answerStreamID.value_or(request->streamID);
        Bytes answer;
        switch (script_.putAnswer) {
          case Script::PutAnswer::ok: {
            LFO::LFOPutResponseOK ok;
            ok.uploadID = script_.uploadID;
            ok.streamID = streamID;
            answer = ok.allNetworkData();
            break;
          }
          case Script::PutAnswer::retry: {
            LFO::LFOPutResponseRetry retry;
            retry.streamID = streamID;
            retry.uploadDelaySec = script_.retryDelaySec;
            answer = retry.allNetworkData();
            break;
          }
          case Script::PutAnswer::unneeded: {
            LFO::LFOPutResponseUnneeded unneeded;
            unneeded.streamID = streamID;
            unneeded.reason = script_.unneededReason;
            answer = unneeded.allNetworkData();
            break;
          }
        }
        return Answer(answer, Script::FaultAt::request);
      }
      case CloudProtoMagic::lfoPutPayload:
        return ServePayload(*common);
      case CloudProtoMagic::lfoGetRequest: {
        auto whole = Whole(*common, LFO::LFOGetRequest::kFixedSize + LFO::kMaxNameBytes);
        auto request = whole ? LFO::LFOGetRequest::from(*whole) : std::unexpected(LFO::MessageParseError{});
        if (!request) return Malformed(), false;
        state_.Update([&](Server::State& s) {
          ++s.counters.gets;
          s.getPaths.push_back(request->path);
          s.gets.push_back(
              Get{Bytes(request->agentId.begin(), request->agentId.end()), request->offset, request->path});
        });
        const auto file = script_.files.find(std::string(request->path.begin(), request->path.end()));
        if (file == script_.files.end()) {
          LFO::LFOGetFailure failure;
          failure.errorCode = script_.failureCode;
          failure.errorMessage.assign(script_.failureText.begin(), script_.failureText.end());
          return Answer(failure.allNetworkData(), Script::FaultAt::get);
        }
        LFO::LFOGetOK ok;
        ok.offset = script_.okOffset;
        const std::size_t from = std::min<std::size_t>(request->offset, file->second.size());
        ok.data.assign(file->second.begin() + static_cast<std::ptrdiff_t>(from), file->second.end());
        return Answer(ok.allNetworkData(), Script::FaultAt::get);
      }
      default:
        Malformed();
        return false;
    }
  }

  // Streams the payload through its digest (and a SHA-256 for the tests) without holding it.
  bool ServePayload(const CloudProtoCommon& common) {
    Bytes fixed(LFO::LFOPutPayload::kFixedSize);
    common.Write(fixed.data());
    if (!Read(fixed.data() + 8, fixed.size() - 8)) return false;
    Upload upload;
    upload.uploadID = Data::LoadBe64(fixed.data() + 8);
    upload.streamID = Data::LoadBe32(fixed.data() + 16);
    upload.payloadSize = Data::LoadBe32(fixed.data() + 24);
    upload.checksumType = fixed[28];
    if (request_) {
      upload.fileName = request_->fileName;
      upload.fileHash = request_->fileHash.data();
    }
    const std::uint64_t digestLength = std::uint64_t{common.size} - fixed.size() - upload.payloadSize;
    if (upload.checksumType > 2 || std::uint64_t{common.size} < fixed.size() + upload.payloadSize ||
        digestLength > 32) {
      return Malformed(), false;
    }
    auto digester = LFO::make(static_cast<LFO::LFOChecksumType>(upload.checksumType));
    LFO::SHA256Hasher sha;
    Bytes chunk(kChunk);
    bool held = false;
    while (upload.bytesRead < upload.payloadSize) {
      std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, upload.payloadSize - upload.bytesRead));
      if (script_.dropPayloadAfter) {
        if (upload.bytesRead >= *script_.dropPayloadAfter) return false;
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *script_.dropPayloadAfter - upload.bytesRead));
      }
      if (script_.holdPayloadAfter && upload.bytesRead < *script_.holdPayloadAfter) {
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *script_.holdPayloadAfter - upload.bytesRead));
      } else if (script_.holdPayloadAfter && !held) {
        held = true;
        Hold();
      }
      if (!Read(chunk.data(), want)) return false;
      const std::span<const std::uint8_t> piece(chunk.data(), want);
      digester->update(piece);
      if (script_.recordSha256) sha.update(piece);
      upload.bytesRead += want;
    }
    Bytes advertised(static_cast<std::size_t>(digestLength));
    if (!Read(advertised.data(), advertised.size())) return false;
    upload.digestMatched = advertised == digester->finalize();
    if (script_.recordSha256) upload.sha256 = sha.finalize();
    LFO::LFOPutPayloadResponse response;
    response.streamID = script_.answerStreamID.value_or(upload.streamID);
    response.reason = script_.payloadReason.value_or(upload.digestMatched ? 0 : 1);
    state_.Update([&](Server::State& s) {
      ++s.counters.payloads;
      s.uploads.push_back(upload);
    });
    return Answer(response.allNetworkData(), Script::FaultAt::payload);
  }

  Server::State& state_;
  int fd_;
  Script script_;
  Clock::time_point deadline_;
  SSL* ssl_ = nullptr;
  std::optional<LFO::LFOPutRequest> request_;
  std::optional<Bytes> firstHeader_;  // read by the server that handed the connection over
};

void AcceptLoop(const std::shared_ptr<Server::State>& state) {
  for (;;) {
    const int fd = accept4(state->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(state->mutex);
    if (state->stopping) {
      if (fd >= 0) close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++state->counters.connections;
    state->live.insert(fd);
    Script script = state->script;
    if (!state->queued.empty()) {
      script = std::move(state->queued.front());
      state->queued.pop_front();
    }
    state->threads.emplace_back([state, fd, script = std::move(script)] {
      Connection(*state, fd, script).Run();
      state->Update([fd](Server::State& s) {
        s.live.erase(fd);  // unlisted before the close, so Stop never shuts down a reused number
        ++s.counters.closed;
      });
      close(fd);
    });
    state->changed.notify_all();
  }
}

}  // namespace

std::unique_ptr<Server> Server::Start(const TestCloud::Pki& pki, Script script, std::string& error) {
  LFO::RegisterLFOMessageParsers();
  std::unique_ptr<Server> server(new Server());
  auto state = std::make_shared<State>();
  state->script = std::move(script);
  state->localhost = TestCloud::ServerContext(pki.localhostCertFile, pki.localhostKeyFile, pki.caFile, error);
  if (!state->localhost) return nullptr;
  state->other = TestCloud::ServerContext(pki.otherCertFile, pki.otherKeyFile, pki.caFile, error);
  if (!state->other) return nullptr;
  state->listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (state->listenFd < 0 || bind(state->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(state->listenFd, 64) != 0 ||
      getsockname(state->listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error = std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
    if (state->listenFd >= 0) close(state->listenFd);
    return nullptr;
  }
  server->port_ = ntohs(address.sin_port);
  server->state_ = state;
  server->acceptThread_ = std::thread([state] { AcceptLoop(state); });
  return server;
}

void Server::ServeHandedOver(SSL* ssl, int fd, std::span<const std::uint8_t, 8> firstHeader) {
  Script script;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    ++state_->counters.connections;
    state_->live.insert(fd);
    script = state_->script;
    if (!state_->queued.empty()) {
      script = std::move(state_->queued.front());
      state_->queued.pop_front();
    }
  }
  Connection(*state_, fd, std::move(script)).RunHandedOver(ssl, firstHeader);
  state_->Update([fd](State& s) {
    s.live.erase(fd);
    ++s.counters.closed;
  });
}

Server::~Server() { Stop(); }

void Server::Stop() {
  if (!state_) return;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->stopping) {
      state_->stopping = true;
      shutdown(state_->listenFd, SHUT_RDWR);
      for (int fd : state_->live) shutdown(fd, SHUT_RDWR);
    }
  }
  state_->changed.notify_all();
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::lock_guard lock(state_->mutex);
    threads.swap(state_->threads);
  }
  for (auto& thread : threads) thread.join();
  if (state_->listenFd >= 0) {
    close(state_->listenFd);
    state_->listenFd = -1;
  }
}

void Server::SetScript(Script script) {
  std::lock_guard lock(state_->mutex);
  state_->script = std::move(script);
}

void Server::QueueScripts(std::vector<Script> scripts) {
  std::lock_guard lock(state_->mutex);
  for (Script& script : scripts) state_->queued.push_back(std::move(script));
}

std::vector<Get> Server::gets() const {
  std::lock_guard lock(state_->mutex);
  return state_->gets;
}

Counters Server::counters() const {
  std::lock_guard lock(state_->mutex);
  return state_->counters;
}

std::vector<Upload> Server::uploads() const {
  std::lock_guard lock(state_->mutex);
  return state_->uploads;
}

std::vector<LFO::LFOPutRequest> Server::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

void Server::ReleaseHolds() {
  state_->Update([](State& s) { s.holdsReleased = true; });
}

std::vector<Bytes> Server::getPaths() const {
  std::lock_guard lock(state_->mutex);
  return state_->getPaths;
}

bool Server::WaitUntil(const std::function<bool(const Counters&)>& done, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return done(state_->counters); });
}

}  // namespace LfoServer
