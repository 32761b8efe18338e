#include "Platform/Xpc/Xpc.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>

#include "Platform/CodeSigning/CodeSigning.h"
#include "Platform/Root/Root.h"
#include "Platform/Xpc/Frame.h"

namespace Platform::Xpc {
namespace {

constexpr std::string_view kServiceDirectory = "/var/run/qvxpc";
// Longest wait for a service to take a new connection.
constexpr time_t kConnectWaitSeconds = 2;

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5 on: a descriptor of the process that connected
#endif

// The identity of the process `pid` that connected on `fd`: empty when that process is gone, since a
// process that exited before it was accepted lends its pid to whichever process takes it next. Errno's
// value when the connection must be refused for want of resources. A kernel without the peer's process
// descriptor leaves the pid as all there is to go by.
std::expected<CodeSigning::ProcessIdentity, int> IdentityOfPeer(int fd, pid_t pid) {
  int process = -1;
  socklen_t length = sizeof process;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &process, &length) != 0) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) return std::unexpected(errno);
    if (errno != ENOPROTOOPT) return CodeSigning::ProcessIdentity{};  // the peer is gone already
  }
  auto identity = CodeSigning::IdentityOfProcess(pid).value_or(CodeSigning::ProcessIdentity{});
  if (process >= 0) {
    // Read first, then seen still running: the pid cannot have changed hands while the identity was read.
    pollfd exited{process, POLLIN, 0};
    if (::poll(&exited, 1, 0) != 0) identity = {};
    ::close(process);
  }
  return identity;
}

bool FillAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

bool WriteAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads into `buffer` until it holds a whole frame; 0 on success, else errno's value (ECONNRESET at the
// end of the stream, ETIMEDOUT past `deadline`, EMSGSIZE for an oversized frame).
int ReadFrame(int fd, std::vector<std::uint8_t>& buffer, std::size_t maxPayload, std::string& payload,
              std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    const DecodedFrame frame = DecodeFrame(buffer, maxPayload);
    if (frame.kind == DecodedFrame::Kind::kTooLong) return EMSGSIZE;
    if (frame.kind == DecodedFrame::Kind::kFrame) {
      payload = frame.payload;
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(frame.used));
      return 0;
    }
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ETIMEDOUT;
      pollfd waiting{fd, POLLIN, 0};
      const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1 << 30)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return errno;
      if (ready == 0) return ETIMEDOUT;
    }
    std::array<std::uint8_t, 16384> chunk{};
    const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno == ECONNRESET ? ECONNRESET : errno;
    if (got == 0) return ECONNRESET;
    buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + got);
  }
}

}  // namespace

std::string ServiceSocketPath(std::string_view serviceName) {
  return SystemPath(std::string(kServiceDirectory) + "/" + std::string(serviceName));
}

Connection::Connection(int fd, AuditToken token, std::chrono::milliseconds idleTimeout)
    : fd_(fd), token_(token), idleTimeout_(idleTimeout) {
  // A peer that stops taking its reply holds the connection no longer than an idle one.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(idleTimeout);
  const timeval limit{static_cast<time_t>(seconds.count()),
                      static_cast<suseconds_t>((idleTimeout - seconds).count() * 1000)};
  (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

Connection::~Connection() {
  invalidate();
  ::close(fd_);
}

void Connection::setExportedObject(std::shared_ptr<ExportedObject> object) {
  std::lock_guard guard(mutex_);
  exported_ = std::move(object);
}

void Connection::resume() {
  std::lock_guard guard(mutex_);
  if (resumed_ || abandoned()) return;
  resumed_ = true;
  thread_ = std::thread([this] { Serve(); });
}

bool Connection::resumed() const {
  std::lock_guard guard(mutex_);
  return resumed_;
}

void Connection::invalidate() {
  std::thread thread;
  {
    std::lock_guard guard(mutex_);
    abandoned_->store(true, std::memory_order_release);
    thread = std::move(thread_);
  }
  ::shutdown(fd_, SHUT_RDWR);  // ends a read in progress
  if (thread.joinable()) thread.join();
}

void Connection::Serve() {
  std::vector<std::uint8_t> buffer;
  for (;;) {
    std::string selector;
    const auto deadline = std::chrono::steady_clock::now() + idleTimeout_;
    if (ReadFrame(fd_, buffer, kMaxRequestBytes, selector, deadline) != 0) break;
    std::shared_ptr<ExportedObject> object;
    {
      std::lock_guard guard(mutex_);
      object = exported_;
    }
    std::string answer;
    bool replied = false;
    const bool known = object != nullptr && object->Call(selector, [&](std::string text) {
      if (replied) return;  // exactly one reply per call
      replied = true;
      answer = std::move(text);
    });
    if (!known || !replied || answer.size() > kMaxReplyBytes) break;
    if (!WriteAll(fd_, EncodeFrame(answer))) break;
  }
  ::shutdown(fd_, SHUT_RDWR);
  finished_.store(true, std::memory_order_release);
}

// A new connection while its peer is judged.
struct Listener::Check {
  std::shared_ptr<Connection> connection;
  std::thread thread;
  std::atomic<bool> done{false};
};

std::shared_ptr<Listener> Listener::initWithMachServiceName(std::string serviceName) {
  return std::make_shared<Listener>(std::move(serviceName));
}

Listener::Listener(std::string serviceName) : serviceName_(std::move(serviceName)) {}

Listener::~Listener() { invalidate(); }

void Listener::setDelegate(ListenerDelegate* delegate) {
  std::lock_guard guard(mutex_);
  delegate_ = delegate;
}

void Listener::setLimits(Limits limits) {
  std::lock_guard guard(mutex_);
  limits_ = limits;
}

bool Listener::resume(int* error) {
  const auto fail = [&](int value) {
    if (error != nullptr) *error = value;
    return false;
  };
  std::lock_guard guard(mutex_);
  if (listenFd_ >= 0) return true;
  const std::string path = ServiceSocketPath(serviceName_);
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  // Bound and listening under a staging name before it takes the service's name, so a client never finds
  // a socket that does not accept yet; a stale socket of an earlier run is replaced by the rename.
  const std::string staging = path + ".staging." + std::to_string(::getpid());
  sockaddr_un address{};
  if (!FillAddress(staging, address)) return fail(ENAMETOOLONG);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  ::unlink(staging.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(staging.c_str(), 0600) != 0 || ::listen(fd, 64) != 0 || ::rename(staging.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::close(fd);
    ::unlink(staging.c_str());
    return fail(saved);
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    const int saved = errno;
    ::close(fd);
    return fail(saved);
  }
  listenFd_ = fd;
  stopping_ = false;
  thread_ = std::thread([this] { Accept(); });
  return true;
}

void Listener::invalidate() {
  std::thread thread;
  {
    std::lock_guard guard(mutex_);
    if (listenFd_ < 0) return;
    stopping_ = true;
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
  std::vector<std::unique_ptr<Check>> checks;
  {
    std::lock_guard guard(mutex_);
    ::close(listenFd_);
    ::close(wakeFd_);
    listenFd_ = wakeFd_ = -1;
    checks.swap(checks_);
  }
  // A check in progress is abandoned, not waited out: its peer is cut off and the check gives up.
  for (auto& check : checks) check->connection->invalidate();
  for (auto& check : checks) check->thread.join();
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard guard(mutex_);
    connections.swap(connections_);
  }
  for (auto& connection : connections) connection->invalidate();
}

std::size_t Listener::Reap() {
  std::erase_if(checks_, [](const std::unique_ptr<Check>& check) {
    if (!check->done.load(std::memory_order_acquire)) return false;
    check->thread.join();  // it has only to return
    return true;
  });
  std::erase_if(connections_, [](const std::shared_ptr<Connection>& c) { return c->finished(); });
  return checks_.size() + connections_.size();
}

void Listener::Accept() {
  bool exhausted = false;
  for (;;) {
    // Out of descriptors, the pending connection keeps the listening socket readable: wait on the
    // wake-up alone for a while instead of failing to accept in a busy loop.
    std::array<pollfd, 2> fds{{{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}}};
    const int ready =
        ::poll(fds.data(), exhausted ? 1 : 2, exhausted ? static_cast<int>(limits_.exhaustedPause.count()) : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (exhausted) {
      exhausted = false;
      std::lock_guard guard(mutex_);
      Reap();  // connections that ended give their descriptors back
      continue;
    }
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      exhausted = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
      continue;
    }
    Admit(fd);
  }
}

void Listener::Admit(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    ::close(fd);
    return;
  }
  // Taken now, so a check made later judges the program that connected, not one it exec'd since; a
  // peer whose process is already gone has no identity and so names no code.
  const auto identity = IdentityOfPeer(fd, credentials.pid);
  if (!identity) {
    ::close(fd);
    return;
  }
  const AuditToken token{credentials.pid, credentials.uid, credentials.gid, *identity};
  auto connection = std::make_shared<Connection>(fd, token, limits_.idleTimeout);
  std::lock_guard guard(mutex_);
  if (Reap() >= limits_.maxConnections) return;  // refused: closed as `connection` goes
  // Each peer is judged on a thread of its own, so a slow check holds up only its own peer.
  auto check = std::make_unique<Check>();
  check->connection = std::move(connection);
  Check& judged = *check;
  checks_.push_back(std::move(check));
  try {
    judged.thread = std::thread([this, &judged] { Judge(judged); });
  } catch (const std::system_error&) {
    checks_.pop_back();  // no thread to judge it: refused
  }
}

void Listener::Judge(Check& check) {
  ListenerDelegate* delegate = nullptr;
  {
    std::lock_guard guard(mutex_);
    delegate = delegate_;
  }
  const std::shared_ptr<Connection>& connection = check.connection;
  const bool accepted =
      delegate != nullptr && !connection->abandoned() && delegate->shouldAcceptNewConnection(*this, connection);
  std::lock_guard guard(mutex_);
  if (accepted && connection->resumed() && !stopping_) {
    connections_.push_back(connection);
  } else {
    connection->invalidate();  // the peer sees its connection closed at once
  }
  check.done.store(true, std::memory_order_release);
}

std::expected<std::unique_ptr<Client>, int> Client::Connect(std::string_view serviceName) {
  sockaddr_un address{};
  if (!FillAddress(ServiceSocketPath(serviceName), address)) return std::unexpected(ENAMETOOLONG);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  // A service that stopped accepting and whose queue of pending connections is full would keep a plain
  // connect waiting for good: the send time-out bounds that wait (EAGAIN after it), and is lifted again
  // for the calls.
  const timeval bounded{kConnectWaitSeconds, 0};
  const timeval unbounded{0, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bounded, sizeof bounded) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &unbounded, sizeof unbounded) != 0) {
    const int saved = errno;
    ::close(fd);
    return std::unexpected(saved);
  }
  return std::unique_ptr<Client>(new Client(fd));
}

Client::~Client() { ::close(fd_); }

void Client::Cancel() { ::shutdown(fd_, SHUT_RDWR); }

std::expected<std::string, int> Client::Call(std::string_view selector, std::chrono::milliseconds timeout) {
  if (selector.size() > kMaxRequestBytes) return std::unexpected(EMSGSIZE);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!WriteAll(fd_, EncodeFrame(selector))) return std::unexpected(ECONNRESET);
  std::string reply;
  const int status = ReadFrame(fd_, buffer_, kMaxReplyBytes, reply, deadline);
  if (status != 0) return std::unexpected(status);
  return reply;
}

}  // namespace Platform::Xpc
