#include "Platform/Tls/StreamEngine.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <utility>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "Platform/Clock/Clock.h"
#include "Platform/Dispatch/SpinBriefly.h"
#include "Platform/Tls/Resolver.h"

namespace Platform::Tls {

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// Writes smaller than this are joined into one TLS record (the record's maximum plaintext).
constexpr std::size_t kBatchLimit = 16 * 1024;

// Takes `lock`, held elsewhere for microseconds: spinning that long first spares the sleep and the
// wake-up, which take longer than that on an idle machine.
void LockSpinningFirst(std::mutex& lock) {
  if (!Dispatch::SpinBriefly(50'000, [&] { return lock.try_lock(); })) lock.lock();
}

bool IsIpLiteral(const std::string& host) {
  in6_addr v6;
  in_addr v4;
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

Error ResolutionError(int code, const std::string& host) {
  bool notFound = code == EAI_NONAME;
#ifdef EAI_NODATA
  notFound = notFound || code == EAI_NODATA;
#endif
  return Error{ErrorDomain::network, notFound ? kNetworkHostNotFound : kNetworkHostLookupFailed,
               "cannot resolve " + host + ": " + gai_strerror(code)};
}

TrustResultType TrustResultFor(long verifyResult) {
  if (verifyResult == X509_V_OK) return TrustResultType::proceed;
  if (verifyResult == X509_V_ERR_CERT_REVOKED) return TrustResultType::fatalTrustFailure;
  return TrustResultType::recoverableTrustFailure;
}

std::optional<Endpoint> EndpointOf(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return Endpoint{kAddressFamilyIPv4, text, ntohs(v4->sin_port)};
  }
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return Endpoint{kAddressFamilyIPv6, text, ntohs(v6->sin6_port)};
  }
  return std::nullopt;
}

std::atomic<ResolverFunction> gResolver{nullptr};

// Closing a TCP socket that holds unread input resets the connection and throws away what still waits
// in its send queue: bytes whose writes completed would never reach a peer slow to read them. What has
// arrived (unread records, TLS 1.3 session tickets) is read and dropped first, without waiting, and only
// up to a bound, so that a peer that keeps sending cannot hold the closing thread.
void DiscardUnreadInput(int fd) {
  constexpr int kRounds = 16;
  std::uint8_t sink[kReadChunk];
  for (int round = 0; round < kRounds; ++round) {
    const ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

void SetResolverForTesting(ResolverFunction resolver) { gResolver.store(resolver); }

ResolverFunction CurrentResolver() {
  const ResolverFunction resolver = gResolver.load();
  return resolver != nullptr ? resolver : &getaddrinfo;
}

StreamTask::Engine::Engine(std::string host, std::uint16_t port, std::shared_ptr<Session::Shared> shared,
                           std::shared_ptr<SessionDelegate> delegate, std::shared_ptr<Dispatch::Queue> delegateQueue,
                           std::weak_ptr<Session> session)
    : host_(std::move(host)),
      port_(port),
      shared_(std::move(shared)),
      delegate_(std::move(delegate)),
      delegateQueue_(std::move(delegateQueue)),
      session_(std::move(session)) {
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

StreamTask::Engine::~Engine() {
  CloseConnection();
  if (wakeFd_ >= 0) close(wakeFd_);
}

// --- caller side

std::uint64_t StreamTask::Engine::DeadlineAfter(double timeoutSeconds, bool ownTimer) {
  if (!(timeoutSeconds > 0)) return 0;
  const double ticks = std::ceil(timeoutSeconds * static_cast<double>(kTicksPerSecond));
  const std::uint64_t delay = ticks >= 1e18 ? std::uint64_t{1000000000000000000} : static_cast<std::uint64_t>(ticks);
  // The timer only wakes the engine; the engine compares the deadline with the clock itself. The deadline
  // is taken before the timer is set, so the timer (due no earlier) always finds it passed.
  const std::uint64_t deadline = CurrentClock().ContinuousTicks() + delay;
  bool arm = ownTimer;
  {
    std::lock_guard lock(mutex_);
    // An operation's deadline needs no timer of its own while one is due no later: that one, when it
    // fires, arms the next for the earliest deadline still waiting (ArmNextLocked).
    if (!ownTimer && (armed_.empty() || *armed_.begin() > deadline)) {
      armed_.insert(deadline);
      arm = true;
    }
  }
  if (arm) ArmTimer(delay, ownTimer ? 0 : deadline);
  return deadline;
}

void StreamTask::Engine::ArmTimer(std::uint64_t delay, std::uint64_t armedDeadline) {
  std::shared_ptr<Dispatch::Queue> timers;
  {
    std::lock_guard lock(mutex_);
    if (!timerQueue_) timerQueue_ = Dispatch::Queue::CreateSerial("Platform.Tls.StreamTask.timers");
    timers = timerQueue_;
  }
  timers->AsyncAfter(delay, [weak = weak_from_this(), armedDeadline] {
    auto engine = weak.lock();
    if (!engine) return;
    if (armedDeadline != 0) {
      std::lock_guard lock(engine->mutex_);
      if (auto found = engine->armed_.find(armedDeadline); found != engine->armed_.end()) engine->armed_.erase(found);
    }
    engine->Wake();
    if (armedDeadline != 0) {
      std::uint64_t next = 0;
      std::uint64_t now = 0;
      {
        std::lock_guard lock(engine->mutex_);
        now = CurrentClock().ContinuousTicks();
        next = engine->ArmNextLocked();
      }
      // A deadline the clock passed since the wake-up gets a timer due at once.
      if (next != 0) engine->ArmTimer(next > now ? next - now : 0, next);
    }
  });
}

std::uint64_t StreamTask::Engine::ArmNextLocked() {
  std::uint64_t earliest = 0;
  auto consider = [&](std::uint64_t deadline) {
    if (deadline != 0 && (earliest == 0 || deadline < earliest)) earliest = deadline;
  };
  for (const ReadOp& op : reads_) consider(op.deadline);
  for (const WriteOp& op : writes_) {
    if (!op.begun) consider(op.deadline);
  }
  if (earliest == 0 || (!armed_.empty() && *armed_.begin() <= earliest)) return 0;
  armed_.insert(earliest);
  return earliest;
}

void StreamTask::Engine::Wake() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    // Time-outs are handled at every wake-up, not only by the I/O thread, which may be busy for a while
    // (or not be there at all).
    ExpireLocked(CurrentClock().ContinuousTicks());
    if (!thread_.joinable()) return;
    if (!sleeping_) return;  // awake: it sees the new generation before it sleeps
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

void StreamTask::Engine::Post(Dispatch::Block fn) { delegateQueue_->Async(std::move(fn)); }

void StreamTask::Engine::StartSecureConnection() {
  std::lock_guard lock(mutex_);
  if (state_ == TaskState::suspended) secure_ = true;
}

void StreamTask::Engine::Resume() {
  std::lock_guard lock(mutex_);
  if (resumed_ || state_ != TaskState::suspended) return;
  resumed_ = true;
  state_ = TaskState::running;
  // The thread keeps the engine: the task's last reference may go on it (inside an in-place
  // completion), and the thread still finishes the connection after that.
  thread_ = std::thread([self = shared_from_this()] { self->Run(); });
}

void StreamTask::Engine::Cancel() {
  {
    std::lock_guard lock(mutex_);
    if (state_ == TaskState::completed || cancelRequested_) return;
    cancelRequested_ = true;
    if (!thread_.joinable()) {
      FinishLocked(CancelledError());
      return;
    }
    state_ = TaskState::canceling;
  }
  Wake();
}

void StreamTask::Engine::Shutdown() {
  Cancel();
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    thread.swap(thread_);
  }
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // the task's last reference went away on its own I/O thread
    } else {
      thread.join();
    }
  }
  std::shared_ptr<Dispatch::Queue> timers;
  {
    std::lock_guard lock(mutex_);
    timers.swap(timerQueue_);
  }
  timers.reset();  // discards the timers not yet due and waits for one that is running
}

void StreamTask::Engine::Read(std::size_t minLength, std::size_t maxLength, double timeoutSeconds,
                              ReadCompletion completion) {
  if (maxLength < minLength) maxLength = minLength;
  const std::uint64_t deadline = DeadlineAfter(timeoutSeconds);
  {
    std::lock_guard lock(mutex_);
    if (state_ == TaskState::completed) {
      Post([completion = std::move(completion), error = *error_] { completion(std::nullopt, false, error); });
      return;
    }
    reads_.push_back(ReadOp{minLength, maxLength, deadline, std::move(completion)});
  }
  Wake();
}

void StreamTask::Engine::Write(std::vector<std::uint8_t> data, double timeoutSeconds, WriteCompletion completion,
                               bool inPlace) {
  if (inPlace && WriteInline(data, completion)) return;
  const std::uint64_t deadline = DeadlineAfter(timeoutSeconds);
  {
    std::lock_guard lock(mutex_);
    if (state_ == TaskState::completed) {
      Post([completion = std::move(completion), error = *error_] { completion(error); });
      return;
    }
    writes_.push_back(WriteOp{std::move(data), 0, false, deadline, std::move(completion), inPlace});
  }
  Wake();
}

// Done here, the write costs no hand-over to the I/O thread and back (two wake-ups, slow on an idle
// machine). Only with nothing queued before it, so the bytes keep the order of the writes; a write that
// cannot go out at once is finished by the I/O thread, in front of any queued since.
bool StreamTask::Engine::WriteInline(std::vector<std::uint8_t>& data, WriteCompletion& completion) {
  {
    std::lock_guard lock(mutex_);
    if (!serving_ || inlineWriting_ || inlineFailure_ || cancelRequested_ || state_ != TaskState::running ||
        !writes_.empty() || batchOps_ > 0 || inPlaceRunning_ > 0) {
      return false;
    }
    // The I/O thread may be on the connection, reading: that takes microseconds (the socket never
    // blocks), while queueing the write would cost two thread wake-ups. The lock order (this lock, then
    // the connection's) is the I/O thread's too, and it holds the connection's only for one call.
    LockSpinningFirst(connectionLock_);
    inlineWriting_ = true;
  }
  std::size_t offset = 0;
  IoStatus status = IoStatus::done;
  Error error;
  {
    std::unique_lock connection(connectionLock_, std::adopt_lock);
    // A peer that has gone must give EPIPE here too, not a signal that ends the process: SIGPIPE is held
    // back on this thread for the write, and one the write raised is taken before it is let through.
    sigset_t pipe;
    sigset_t previous;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &previous);
    while (offset < data.size()) {
      std::size_t put = 0;
      status = IoWriteHeld(data.data() + offset, data.size() - offset, put, error);
      if (status != IoStatus::done) break;
      offset += put;
      bytesSent_.fetch_add(put, std::memory_order_relaxed);
    }
    if (!sigismember(&previous, SIGPIPE)) {
      sigset_t pending;
      if (status == IoStatus::failed && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
        const timespec none{};
        sigtimedwait(&pipe, nullptr, &none);
      }
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
  }
  if (offset == data.size()) {
    bool queued;
    {
      std::lock_guard lock(mutex_);
      inlineWriting_ = false;
      queued = !writes_.empty();
    }
    if (queued) Wake();  // writes issued meanwhile wait for the I/O thread
    completion(std::nullopt);
    return true;
  }
  // The rest goes out from the I/O thread (or fails with the connection), first of all writes.
  {
    std::lock_guard lock(mutex_);
    inlineWriting_ = false;
    if (state_ == TaskState::completed) {
      // The task ended while this thread wrote: the write fails like those the ending failed.
      Post([completion = std::move(completion), error = status == IoStatus::failed ? error : *error_] {
        completion(error);
      });
      return true;
    }
    writes_.push_front(WriteOp{std::move(data), 0, true, 0, std::move(completion), true});
    batch_.clear();
    batchEnds_.assign(1, writes_.front().data.size());
    batchOps_ = 1;
    batchOffset_ = offset;
    batchDirect_ = true;
    if (status == IoStatus::failed) inlineFailure_ = error;
  }
  Wake();
  return true;
}

std::optional<Endpoint> StreamTask::Engine::LocalEndpoint() const {
  std::lock_guard lock(mutex_);
  return local_;
}

std::optional<Error> StreamTask::Engine::TaskError() const {
  std::lock_guard lock(mutex_);
  return error_;
}

TaskState StreamTask::Engine::State() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// --- shared bookkeeping (under the lock)

void StreamTask::Engine::ExpireLocked(std::uint64_t now) {
  for (auto it = reads_.begin(); it != reads_.end();) {
    if (it->deadline != 0 && now >= it->deadline) {
      Post([completion = std::move(it->completion)] { completion(std::nullopt, false, TimedOutError()); });
      it = reads_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = writes_.begin(); it != writes_.end();) {
    if (!it->begun && it->deadline != 0 && now >= it->deadline) {
      Post([completion = std::move(it->completion)] { completion(TimedOutError()); });
      it = writes_.erase(it);
    } else {
      ++it;
    }
  }
}

void StreamTask::Engine::FailAllLocked(const Error& error) {
  for (ReadOp& op : reads_) {
    Post([completion = std::move(op.completion), error] { completion(std::nullopt, false, error); });
  }
  for (WriteOp& op : writes_) {
    Post([completion = std::move(op.completion), error] { completion(error); });
  }
  reads_.clear();
  writes_.clear();
}

void StreamTask::Engine::FinishLocked(const Error& error) {
  if (state_ == TaskState::completed) return;
  state_ = TaskState::completed;
  error_ = error;
  FailAllLocked(error);
  Post([delegate = delegate_, weakSession = session_, weakTask = task_, error] {
    auto session = weakSession.lock();
    auto task = weakTask.lock();
    if (session && task) delegate->urlSession(*session, *task, std::optional<Error>(error));
  });
}

bool StreamTask::Engine::CancelRequested() {
  std::lock_guard lock(mutex_);
  return cancelRequested_;
}

// --- I/O thread

void StreamTask::Engine::Run() {
  // Named for what it is, not after the thread that resumed the task.
  pthread_setname_np(pthread_self(), "Tls.StreamTask");
  // OpenSSL writes to the socket with plain send(): a peer that has gone must give EPIPE, not a signal
  // that ends the process. SIGPIPE is raised on the writing thread, so blocking it here is enough.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  setupDeadline_ = DeadlineAfter(shared_->setupTimeoutSeconds, true);
  std::optional<Error> failure;
  if (!shared_->context) {
    failure = Error{ErrorDomain::url, kUrlSecureConnectionFailed, "no TLS context: " + shared_->contextError};
  }
  if (!failure) failure = Connect();
  bool secure;
  {
    std::lock_guard lock(mutex_);
    secure = secure_;
  }
  if (!failure && secure) failure = Handshake();
  if (!failure && secure) failure = Challenge();
  if (!failure) failure = Serve();
  {
    std::lock_guard lock(mutex_);
    serving_ = false;  // no caller starts a write on the connection from now on
  }
  CloseConnection();
  std::lock_guard lock(mutex_);
  FinishLocked(cancelRequested_ ? CancelledError() : *failure);
}

bool StreamTask::Engine::WaitFor(int fd, short events) {
  bool sleep;
  {
    std::lock_guard lock(mutex_);
    sleep = generation_ == seenGeneration_ && !cancelRequested_;
    sleeping_ = sleep;
  }
  if (sleep) {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd, events, 0}};
    const nfds_t count = fd >= 0 ? 2 : 1;
    while (poll(fds, count, -1) < 0 && errno == EINTR) {
    }
    std::uint64_t drained;
    [[maybe_unused]] ssize_t n = read(wakeFd_, &drained, sizeof drained);
  }
  std::lock_guard lock(mutex_);
  sleeping_ = false;
  seenGeneration_ = generation_;
  ExpireLocked(CurrentClock().ContinuousTicks());
  return !cancelRequested_;
}

std::optional<Error> StreamTask::Engine::SetupExpired() const {
  if (setupDeadline_ == 0 || CurrentClock().ContinuousTicks() < setupDeadline_) return std::nullopt;
  return PosixError(kPosixTimedOut, "connection set-up to " + host_ + ":" + std::to_string(port_) + " timed out");
}

// Resolves the host on a thread of its own and waits for it like for any other event, so that time-outs,
// a cancel and the set-up deadline end the wait; a resolver that never answers then only keeps its own
// thread (and what it resolves is freed when it is done).
std::optional<Error> StreamTask::Engine::Resolve(addrinfo*& found) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  const std::string service = std::to_string(port_);
  const ResolverFunction resolver = CurrentResolver();
  if (IsIpLiteral(host_)) {
    // A numeric address is converted, never looked up: no need to wait for it elsewhere.
    hints.ai_flags |= AI_NUMERICHOST;
    const int code = resolver(host_.c_str(), service.c_str(), &hints, &found);
    return code == 0 ? std::nullopt : std::optional<Error>(ResolutionError(code, host_));
  }
  struct Resolution {
    std::mutex lock;
    bool done = false;
    int code = 0;
    addrinfo* result = nullptr;
    ~Resolution() {
      if (result != nullptr) freeaddrinfo(result);
    }
  };
  auto resolution = std::make_shared<Resolution>();
  std::thread([resolution, resolver, hints, host = host_, service, weak = weak_from_this()] {
    addrinfo* result = nullptr;
    const int code = resolver(host.c_str(), service.c_str(), &hints, &result);
    {
      std::lock_guard lock(resolution->lock);
      resolution->done = true;
      resolution->code = code;
      resolution->result = code == 0 ? result : nullptr;
    }
    if (auto engine = weak.lock()) engine->Wake();
  }).detach();
  for (;;) {
    {
      std::lock_guard lock(resolution->lock);
      if (resolution->done) {
        if (resolution->code != 0) return ResolutionError(resolution->code, host_);
        found = std::exchange(resolution->result, nullptr);
        return std::nullopt;
      }
    }
    if (!WaitFor(-1, 0)) return CancelledError();
    if (auto expired = SetupExpired()) return expired;
  }
}

std::optional<Error> StreamTask::Engine::Connect() {
  addrinfo* found = nullptr;
  if (auto error = Resolve(found)) return error;
  const std::string service = std::to_string(port_);
  std::optional<Error> last;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = ErrorFromErrno(errno, "socket");
      continue;
    }
    int result = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (result < 0 && errno == EINPROGRESS) {
      for (;;) {
        pollfd ready{fd, POLLOUT, 0};
        if (poll(&ready, 1, 0) == 1) break;
        const bool running = WaitFor(fd, POLLOUT);
        auto expired = SetupExpired();
        if (!running || expired) {
          close(fd);
          freeaddrinfo(found);
          return running ? *expired : CancelledError();
        }
      }
      int soError = 0;
      socklen_t length = sizeof soError;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length);
      result = soError == 0 ? 0 : -1;
      errno = soError;
    }
    if (result == 0) {
      fd_ = fd;
      break;
    }
    last = ErrorFromErrno(errno, "connect to " + host_ + ":" + service);
    close(fd);
  }
  freeaddrinfo(found);
  if (fd_ < 0) return last.value_or(PosixError(kPosixConnectionRefused, "no address for " + host_));

  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    std::lock_guard lock(mutex_);
    local_ = EndpointOf(local);
  }
  return std::nullopt;
}

std::optional<Error> StreamTask::Engine::Handshake() {
  ssl_.reset(SSL_new(shared_->context.get()));
  if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1) {
    return Error{ErrorDomain::url, kUrlSecureConnectionFailed, TakeOpenSslErrors()};
  }
  if (IsIpLiteral(host_)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host_.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_.get(), host_.c_str());
    SSL_set1_host(ssl_.get(), host_.c_str());
  }
  for (;;) {
    ERR_clear_error();
    const int result = SSL_connect(ssl_.get());
    if (result == 1) return std::nullopt;
    const int reason = SSL_get_error(ssl_.get(), result);
    short events = 0;
    if (reason == SSL_ERROR_WANT_READ) events = POLLIN;
    if (reason == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) {
      std::string text = TakeOpenSslErrors();
      if (text.empty()) text = "the server closed the connection during the TLS handshake";
      return Error{ErrorDomain::url, kUrlSecureConnectionFailed, "TLS handshake with " + host_ + ": " + text};
    }
    // Nothing wanted from the socket: sleep until an operation, a cancel or a time-out wakes us (polling
    // the socket for no events would still report a hang-up, again and again).
    if (!WaitFor(events != 0 ? fd_ : -1, events)) return CancelledError();
    if (auto expired = SetupExpired()) return expired;
  }
}

std::optional<Error> StreamTask::Engine::Challenge() {
  std::vector<std::vector<std::uint8_t>> chain;
  if (STACK_OF(X509)* peer = SSL_get_peer_cert_chain(ssl_.get())) {
    for (int i = 0; i < sk_X509_num(peer); ++i) {
      X509* certificate = sk_X509_value(peer, i);
      const int length = i2d_X509(certificate, nullptr);
      if (length <= 0) continue;
      std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
      unsigned char* out = der.data();
      i2d_X509(certificate, &out);
      chain.push_back(std::move(der));
    }
  }
  const long verdict = SSL_get_verify_result(ssl_.get());
  auto trust = std::make_shared<const ServerTrust>(TrustResultFor(verdict), std::move(chain),
                                                   X509_verify_cert_error_string(verdict));
  AuthenticationChallenge challenge{ProtectionSpace{host_, port_, AuthenticationMethod::serverTrust, trust}};

  Post([delegate = delegate_, weakSession = session_, weakTask = task_, weakEngine = weak_from_this(), challenge] {
    auto answer = [weakEngine](AuthChallengeDisposition disposition, std::optional<Credential> credential) {
      auto engine = weakEngine.lock();
      if (!engine) return;
      {
        std::lock_guard lock(engine->mutex_);
        if (engine->answer_) return;  // answered already: later answers are ignored
        engine->answer_.emplace(disposition, std::move(credential));
      }
      engine->Wake();
    };
    auto session = weakSession.lock();
    auto task = weakTask.lock();
    if (!session || !task) return answer(AuthChallengeDisposition::cancelAuthenticationChallenge, std::nullopt);
    delegate->urlSession(*session, *task, challenge, answer);
  });

  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (answer_) break;
    }
    if (!WaitFor(-1, 0)) return CancelledError();
  }
  const auto [disposition, credential] = *answer_;
  switch (disposition) {
    case AuthChallengeDisposition::useCredential:
      if (credential && credential->trust) return std::nullopt;
      return Error{ErrorDomain::url, kUrlServerCertificateUntrusted, "challenge answered without a credential"};
    case AuthChallengeDisposition::performDefaultHandling: {
      const auto result = trust->evaluate();
      if (result && (*result == TrustResultType::proceed || *result == TrustResultType::unspecified)) {
        return std::nullopt;
      }
      return Error{ErrorDomain::url, kUrlServerCertificateUntrusted, "server not trusted: " + trust->detail()};
    }
    case AuthChallengeDisposition::cancelAuthenticationChallenge:
    case AuthChallengeDisposition::rejectProtectionSpace:
      break;
  }
  return Error{ErrorDomain::url, kUrlCancelled, "server trust challenge cancelled"};
}

bool StreamTask::Engine::StartBatchLocked() {
  if (writes_.empty() || inlineWriting_) return false;
  batch_.clear();
  batchEnds_.clear();
  batchOffset_ = 0;
  batchOps_ = 0;
  WriteOp& first = writes_.front();
  if (first.data.size() >= kBatchLimit) {
    first.begun = true;
    batchDirect_ = true;
    batchOps_ = 1;
    batchEnds_.push_back(first.data.size());
    return true;
  }
  batchDirect_ = false;
  for (WriteOp& op : writes_) {
    if (batchOps_ > 0 && batch_.size() + op.data.size() > kBatchLimit) break;
    op.begun = true;
    batch_.insert(batch_.end(), op.data.begin(), op.data.end());
    batchEnds_.push_back(batch_.size());
    ++batchOps_;
  }
  return true;
}

StreamTask::Engine::IoStatus StreamTask::Engine::IoRead(std::uint8_t* buffer, std::size_t capacity, std::size_t& got,
                                                        Error& error) {
  std::lock_guard connection(connectionLock_);
  return IoReadHeld(buffer, capacity, got, error);
}

StreamTask::Engine::IoStatus StreamTask::Engine::IoWrite(const std::uint8_t* data, std::size_t length, std::size_t& put,
                                                         Error& error) {
  std::lock_guard connection(connectionLock_);
  return IoWriteHeld(data, length, put, error);
}

StreamTask::Engine::IoStatus StreamTask::Engine::IoReadHeld(std::uint8_t* buffer, std::size_t capacity,
                                                            std::size_t& got, Error& error) {
  if (!ssl_) {
    const ssize_t n = recv(fd_, buffer, capacity, 0);
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      return IoStatus::done;
    }
    if (n == 0) return IoStatus::endOfStream;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return IoStatus::wantRead;
    error = ErrorFromErrno(errno, "read");
    return IoStatus::failed;
  }
  ERR_clear_error();
  errno = 0;
  const int n = SSL_read_ex(ssl_.get(), buffer, capacity, &got) == 1 ? 1 : 0;
  if (n == 1) return IoStatus::done;
  switch (SSL_get_error(ssl_.get(), n)) {
    case SSL_ERROR_WANT_READ:
      return IoStatus::wantRead;
    case SSL_ERROR_WANT_WRITE:
      return IoStatus::wantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return IoStatus::endOfStream;
    case SSL_ERROR_SYSCALL:
      if (errno == 0) return IoStatus::endOfStream;
      error = ErrorFromErrno(errno, "read");
      return IoStatus::failed;
    default: {
      const std::string text = TakeOpenSslErrors();
      // A close without close_notify is reported this way with SSL_OP_IGNORE_UNEXPECTED_EOF off only.
      error = PosixError(kPosixConnectionReset, "TLS read: " + text);
      return IoStatus::failed;
    }
  }
}

StreamTask::Engine::IoStatus StreamTask::Engine::IoWriteHeld(const std::uint8_t* data, std::size_t length,
                                                             std::size_t& put, Error& error) {
  if (!ssl_) {
    const ssize_t n = send(fd_, data, length, MSG_NOSIGNAL);
    if (n >= 0) {
      put = static_cast<std::size_t>(n);
      return IoStatus::done;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return IoStatus::wantWrite;
    error = ErrorFromErrno(errno, "write");
    return IoStatus::failed;
  }
  ERR_clear_error();
  errno = 0;
  const int n = SSL_write_ex(ssl_.get(), data, length, &put) == 1 ? 1 : 0;
  if (n == 1) return IoStatus::done;
  switch (SSL_get_error(ssl_.get(), n)) {
    case SSL_ERROR_WANT_READ:
      return IoStatus::wantRead;
    case SSL_ERROR_WANT_WRITE:
      return IoStatus::wantWrite;
    case SSL_ERROR_SYSCALL:
      error = ErrorFromErrno(errno != 0 ? errno : EPIPE, "write");
      return IoStatus::failed;
    default:
      error = PosixError(kPosixConnectionReset, "TLS write: " + TakeOpenSslErrors());
      return IoStatus::failed;
  }
}

// Completes the first read from what has arrived: with its bytes once there are enough, or with the end
// of the stream. False when it must wait for more.
bool StreamTask::Engine::DeliverReadLocked() {
  ReadOp& op = reads_.front();
  // A read without a minimum takes what has arrived; with nothing there it waits, or learns of the end.
  if (inbound_.size() >= op.minLength && (op.minLength > 0 || !inbound_.empty())) {
    std::vector<std::uint8_t> out;
    if (inbound_.size() <= op.maxLength) {
      out.swap(inbound_);
    } else {
      out.assign(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(op.maxLength));
      inbound_.erase(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(op.maxLength));
    }
    Post([completion = std::move(op.completion), out = std::move(out)]() mutable {
      completion(std::move(out), false, std::nullopt);
    });
    reads_.pop_front();
    return true;
  }
  if (endOfStream_) {
    std::optional<std::vector<std::uint8_t>> rest;
    if (!inbound_.empty()) rest = std::move(inbound_);
    inbound_.clear();
    Post([completion = std::move(op.completion), rest = std::move(rest)]() mutable {
      completion(std::move(rest), true, std::nullopt);
    });
    reads_.pop_front();
    return true;
  }
  return false;
}

// The connection broke with `error` (which ends the task and goes to the writes). What had already
// arrived still goes to the reads waiting for it, since a peer may send its last message and then
// reset: after a failed write the socket is read for what it holds, without waiting for more, and a
// read left with part of what it asked for gets that part along with the error.
Error StreamTask::Engine::BrokenLocked(Error error, std::span<std::uint8_t> chunk, bool drain) {
  while (!reads_.empty()) {
    if (DeliverReadLocked()) continue;
    if (!drain) break;
    std::size_t got = 0;
    Error ignored;
    const IoStatus status = IoRead(chunk.data(), chunk.size(), got, ignored);
    if (status == IoStatus::done) {
      inbound_.insert(inbound_.end(), chunk.data(), chunk.data() + got);
    } else {
      // The write took the connection's error, so the socket now reads as ended: that end is the break
      // itself, not the peer closing the stream, and the reads get the error, not an end of stream.
      break;
    }
  }
  if (!reads_.empty() && !inbound_.empty()) {
    Post([completion = std::move(reads_.front().completion), rest = std::move(inbound_), error]() mutable {
      completion(std::move(rest), false, error);
    });
    inbound_.clear();
    reads_.pop_front();
  }
  return error;
}

std::optional<Error> StreamTask::Engine::Serve() {
  std::uint8_t chunk[kReadChunk];
  {
    std::lock_guard lock(mutex_);
    serving_ = true;
  }
  for (;;) {
    short events = 0;
    bool progress = true;
    while (progress) {
      progress = false;

      // Writes, oldest first. Taking a write into a batch marks it begun: from then on it is finished
      // whatever its time-out says, because a half-sent record cannot be taken back.
      // A batch of empty writes has no bytes (and an empty buffer may have no address): it is still a
      // batch, completed below without touching the connection.
      bool haveBatch = false;
      const std::uint8_t* data = nullptr;
      std::size_t remaining = 0;
      {
        std::lock_guard lock(mutex_);
        if (cancelRequested_) return CancelledError();
        if (inlineFailure_) return BrokenLocked(*inlineFailure_, chunk, true);
        if (batchOps_ > 0 || StartBatchLocked()) {
          haveBatch = true;
          const std::vector<std::uint8_t>& bytes = batchDirect_ ? writes_.front().data : batch_;
          data = bytes.data() + batchOffset_;
          remaining = batchEnds_.back() - batchOffset_;
        }
      }
      if (haveBatch) {
        std::size_t put = 0;
        Error error;
        IoStatus status = remaining == 0 ? IoStatus::done : IoWrite(data, remaining, put, error);
        if (status == IoStatus::failed) {
          std::lock_guard lock(mutex_);
          return BrokenLocked(error, chunk, true);
        }
        if (status == IoStatus::wantRead) events |= POLLIN;
        if (status == IoStatus::wantWrite) events |= POLLOUT;
        if (status == IoStatus::done) {
          bytesSent_.fetch_add(put, std::memory_order_relaxed);
          // Completions that run here, once the lock is given back.
          std::vector<WriteCompletion> inPlace;
          {
            std::lock_guard lock(mutex_);
            batchOffset_ += put;
            // Complete, in order, every write of the batch whose last byte is out.
            // One block for them all: a run of small writes costs one hop to the delegate queue.
            std::size_t completed = 0;
            std::vector<WriteCompletion> done;
            while (batchOps_ > 0 && batchEnds_[completed] <= batchOffset_) {
              WriteOp& op = writes_.front();
              (op.inPlace ? inPlace : done).push_back(std::move(op.completion));
              writes_.pop_front();
              --batchOps_;
              ++completed;
            }
            if (!done.empty()) {
              Post([done = std::move(done)] {
                for (const WriteCompletion& completion : done) completion(std::nullopt);
              });
            }
            batchEnds_.erase(batchEnds_.begin(), batchEnds_.begin() + static_cast<std::ptrdiff_t>(completed));
            inPlaceRunning_ += inPlace.size();
          }
          if (!inPlace.empty()) {
            for (const WriteCompletion& completion : inPlace) completion(std::nullopt);
            std::lock_guard lock(mutex_);
            inPlaceRunning_ -= inPlace.size();
          }
          progress = true;
        }
      }

      // Reads, oldest first, from what has arrived; the socket is read only while a read waits, so a
      // peer cannot make this side buffer more than one read's worth (and one chunk). What the socket
      // already holds is taken, up to the read's maximum, before the read is answered: a run of small
      // records then costs one completion, not one each. The socket is read off the lock (what has
      // arrived, and the end of the stream, belong to this thread), so that callers handing over
      // operations, or writing in place, do not wait behind it.
      bool readSocket = false;
      {
        std::lock_guard lock(mutex_);
        if (reads_.empty()) continue;
        readSocket = !endOfStream_ && inbound_.size() < reads_.front().maxLength;
      }
      if (readSocket) {
        std::size_t got = 0;
        Error error;
        const IoStatus status = IoRead(chunk, sizeof chunk, got, error);
        if (status == IoStatus::failed) {
          std::lock_guard lock(mutex_);
          return BrokenLocked(error, chunk, false);
        }
        if (status == IoStatus::wantRead) events |= POLLIN;
        if (status == IoStatus::wantWrite) events |= POLLOUT;
        if (status == IoStatus::endOfStream) endOfStream_ = true;
        if (status == IoStatus::done) {
          inbound_.insert(inbound_.end(), chunk, chunk + got);
          progress = true;
          continue;
        }
      }
      std::lock_guard lock(mutex_);
      if (!reads_.empty() && DeliverReadLocked()) progress = true;  // a read may have timed out meanwhile
    }
    // Nothing wanted from the socket: sleep until an operation, a cancel or a time-out wakes us (polling
    // the socket for no events would still report a hang-up, again and again).
    if (!WaitFor(events != 0 ? fd_ : -1, events)) return CancelledError();
  }
}

void StreamTask::Engine::CloseConnection() {
  std::lock_guard connection(connectionLock_);  // a caller's write under way finishes first
  if (ssl_) {
    SSL_shutdown(ssl_.get());  // best effort, non-blocking
    ssl_.reset();
  }
  if (fd_ >= 0) {
    DiscardUnreadInput(fd_);
    close(fd_);
    fd_ = -1;
  }
}

}  // namespace Platform::Tls
