#include "Platform/Xpc/Xpc.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "Platform/CodeSigning/CodeSigning.h"
#include "Platform/Xpc/Frame.h"
#include "Platform/Xpc/RemoteConnection.h"
#include "Tests/Platform/Root/TemporaryRoot.h"
#include "Tests/Platform/Xpc/StalledService.h"

namespace {

using namespace std::chrono_literals;
using Platform::Xpc::Client;
using Platform::Xpc::Connection;
using Platform::Xpc::Listener;

constexpr const char* kService = "com.example.test.Service";

// Answers "echo:<text>" with "<text>" and "count" with the number of calls so far; "block" waits until
// released.
class TestObject : public Platform::Xpc::ExportedObject {
 public:
  bool Call(std::string_view selector, const std::function<void(std::string)>& reply) override {
    ++calls;
    if (selector.starts_with("echo:")) {
      reply(std::string(selector.substr(5)));
    } else if (selector == "count") {
      reply(std::to_string(calls.load()));
    } else if (selector == "block") {
      std::unique_lock lock(mutex);
      released.wait(lock, [&] { return release; });
      reply("late");
    } else if (selector == "silent") {
      // no reply: the connection ends
    } else {
      return false;
    }
    return true;
  }
  void Release() {
    std::lock_guard guard(mutex);
    release = true;
    released.notify_all();
  }
  std::atomic<int> calls{0};
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
};

class Delegate : public Platform::Xpc::ListenerDelegate {
 public:
  bool shouldAcceptNewConnection(Listener&, const std::shared_ptr<Connection>& connection) override {
    std::lock_guard guard(mutex);
    tokens.push_back(connection->auditToken());
    if (!accept) return false;
    connection->setExportedObject(object);
    connection->resume();
    return true;
  }
  std::shared_ptr<TestObject> object = std::make_shared<TestObject>();
  bool accept = true;
  std::mutex mutex;
  std::vector<Platform::Xpc::AuditToken> tokens;
};

class XpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = Listener::initWithMachServiceName(kService);
    listener_->setDelegate(&delegate_);
    int error = 0;
    ASSERT_TRUE(listener_->resume(&error)) << error;
  }
  void TearDown() override {
    delegate_.object->Release();
    listener_->invalidate();
  }
  std::unique_ptr<Client> Connect() {
    auto client = Client::Connect(kService);
    EXPECT_TRUE(client.has_value()) << (client ? 0 : client.error());
    return client ? std::move(*client) : nullptr;
  }

  TemporaryRoot root_;
  Delegate delegate_;
  std::shared_ptr<Listener> listener_;
};

TEST_F(XpcTest, CallsAreAnsweredInOrderAndThePeerIsIdentified) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Call("echo:first", 5s), "first");
  EXPECT_EQ(client->Call("echo:", 5s), "") << "an empty reply is a reply";
  EXPECT_EQ(client->Call("count", 5s), "3");
  std::lock_guard guard(delegate_.mutex);
  ASSERT_EQ(delegate_.tokens.size(), 1u);
  EXPECT_EQ(delegate_.tokens[0].pid, ::getpid());
  EXPECT_EQ(delegate_.tokens[0].uid, ::getuid());
  EXPECT_EQ(delegate_.tokens[0].process, Platform::CodeSigning::IdentityOfProcess(::getpid()));
}

TEST_F(XpcTest, TheServiceSocketIsOnlyForItsOwner) {
  struct stat st {};
  ASSERT_EQ(::stat(Platform::Xpc::ServiceSocketPath(kService).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Platform::Xpc::ServiceSocketPath(kService), root_.path() + "/var/run/qvxpc/" + kService);
}

TEST_F(XpcTest, RefusedClientsUnknownCallsAndMissingRepliesEndTheConnection) {
  struct Case {
    const char* name;
    bool accept;
    const char* selector;
  };
  for (const Case c :
       {Case{"refused", false, "echo:x"}, Case{"unknown selector", true, "nope"}, Case{"no reply", true, "silent"}}) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard guard(delegate_.mutex);
      delegate_.accept = c.accept;
    }
    auto client = Connect();
    ASSERT_NE(client, nullptr);
    auto reply = client->Call(c.selector, 5s);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), ECONNRESET);
  }
}

TEST_F(XpcTest, ASlowReplyTimesOutAndTooLongARequestIsNotSent) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  auto reply = client->Call("block", 50ms);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), ETIMEDOUT);
  EXPECT_EQ(client->Call(std::string(Platform::Xpc::kMaxRequestBytes + 1, 'x'), 5s).error(), EMSGSIZE);
}

TEST(XpcService, WithoutAListenerThereIsNothingToConnectTo) {
  TemporaryRoot root;
  auto client = Client::Connect(kService);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error(), ENOENT);

  // A listener that went leaves its socket behind; a new one takes the name over.
  {
    Delegate delegate;
    auto first = Listener::initWithMachServiceName(kService);
    first->setDelegate(&delegate);
    ASSERT_TRUE(first->resume());
    first->invalidate();
    EXPECT_EQ(Client::Connect(kService).error(), ECONNREFUSED);
    auto second = Listener::initWithMachServiceName(kService);
    second->setDelegate(&delegate);
    ASSERT_TRUE(second->resume());
    auto again = Client::Connect(kService);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)->Call("echo:back", 5s), "back");
    second->invalidate();
  }
}

// A service that stopped accepting (a stalled or stopped daemon) whose queue of pending connections is
// full: connecting gives up with EAGAIN instead of blocking the caller for good. A RemoteConnection's
// invalidate waits for its queue, so a blocked connect would hang whoever invalidates it (the control
// tool's "stats" never ended).
TEST(XpcService, ConnectingToAServiceThatNeverAcceptsEnds) {
  TemporaryRoot root;
  StalledService service(kService);
  ASSERT_TRUE(service.Full());
  std::promise<int> outcome;
  auto connected = outcome.get_future();
  std::thread([outcome = std::move(outcome)]() mutable {
    auto client = Client::Connect(kService);
    outcome.set_value(client ? 0 : client.error());
  }).detach();
  const bool ended = connected.wait_for(20s) == std::future_status::ready;
  service.Close();  // lets a blocked connect end, so the thread ends either way
  if (!ended) connected.wait();
  EXPECT_TRUE(ended) << "the connect blocked until the listening socket went away";
  EXPECT_EQ(connected.get(), EAGAIN);
}

TEST(XpcFrame, DecodesWholeFramesOnly) {
  const auto frame = Platform::Xpc::EncodeFrame("abc");
  ASSERT_EQ(frame.size(), 7u);
  for (std::size_t length = 0; length < frame.size(); ++length) {
    EXPECT_EQ(Platform::Xpc::DecodeFrame(std::span(frame.data(), length), 16).kind,
              Platform::Xpc::DecodedFrame::Kind::kIncomplete)
        << length;
  }
  auto twice = frame;
  twice.insert(twice.end(), frame.begin(), frame.end());
  const auto decoded = Platform::Xpc::DecodeFrame(twice, 16);
  EXPECT_EQ(decoded.kind, Platform::Xpc::DecodedFrame::Kind::kFrame);
  EXPECT_EQ(decoded.payload, "abc");
  EXPECT_EQ(decoded.used, 7u);
  EXPECT_EQ(Platform::Xpc::DecodeFrame(frame, 2).kind, Platform::Xpc::DecodedFrame::Kind::kTooLong);
  const std::uint8_t huge[] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(Platform::Xpc::DecodeFrame(huge, Platform::Xpc::kMaxReplyBytes).kind,
            Platform::Xpc::DecodedFrame::Kind::kTooLong);
}

// What the blocks of a remote connection's calls received, in order, with a wait for a count.
class Outcomes {
 public:
  std::function<void(std::string)> Reply() {
    return [this](std::string text) { Add("reply:" + text); };
  }
  std::function<void(int)> Error() {
    return [this](int errnum) { Add("error:" + std::to_string(errnum)); };
  }
  // The outcomes once there are `count` of them (or what there is after 10 s).
  std::vector<std::string> WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return seen_.size() >= count; });
    return seen_;
  }
  std::vector<std::string> Now() {
    std::lock_guard guard(mutex_);
    return seen_;
  }

 private:
  void Add(std::string outcome) {
    std::lock_guard guard(mutex_);
    seen_.push_back(std::move(outcome));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

// Calls go out in order; each gets its answer or its error; after the service closed the connection
// (an unknown call) the next call connects again; a name nobody serves is an error, not a hang.
TEST_F(XpcTest, ARemoteConnectionGivesEachCallItsAnswerOrItsError) {
  auto connection = Platform::Xpc::RemoteConnection::initWithMachServiceName(kService);
  Outcomes outcomes;
  connection->send("echo:first", outcomes.Reply(), outcomes.Error());
  connection->send("echo:", outcomes.Reply(), outcomes.Error());
  connection->send("nope", outcomes.Reply(), outcomes.Error());
  connection->send("echo:again", outcomes.Reply(), outcomes.Error());
  EXPECT_EQ(outcomes.WaitFor(4),
            (std::vector<std::string>{"reply:first", "reply:", "error:" + std::to_string(ECONNRESET), "reply:again"}));
  connection->invalidate();

  auto nobody = Platform::Xpc::RemoteConnection::initWithMachServiceName("com.example.nobody");
  Outcomes missing;
  nobody->send("echo:x", missing.Reply(), missing.Error());
  EXPECT_EQ(missing.WaitFor(1), (std::vector<std::string>{"error:" + std::to_string(ENOENT)}));
}

// A raw connection to the service, for peers that do not behave like the client: it sends what it is
// told and watches for the service to close.
class RawPeer {
 public:
  RawPeer() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = Platform::Xpc::ServiceSocketPath(kService);
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  bool Send(std::span<const std::uint8_t> bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The bytes that arrive until the service closes the connection, waiting at most a minute for each;
  // none when it stays open that long.
  std::optional<std::string> UntilClosed() {
    std::string bytes;
    for (;;) {
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, 60'000) != 1) return std::nullopt;
      char chunk[256];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return bytes;
      bytes.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A listener of the test service over `delegate`, with `limits`; none when it cannot listen.
std::shared_ptr<Listener> Listening(Platform::Xpc::ListenerDelegate& delegate, Listener::Limits limits = {}) {
  auto listener = Listener::initWithMachServiceName(kService);
  listener->setDelegate(&delegate);
  listener->setLimits(limits);
  return listener->resume() ? listener : nullptr;
}

// A listener of its own with the given limits.
class XpcLimitsTest : public ::testing::Test {
 protected:
  void Listen(Listener::Limits limits) {
    listener_ = Listening(delegate_, limits);
    ASSERT_NE(listener_, nullptr);
  }
  void TearDown() override {
    if (listener_) listener_->invalidate();
  }
  TemporaryRoot root_;
  Delegate delegate_;
  std::shared_ptr<Listener> listener_;
};

// A connection with no request for the idle time, whether it never asked, asked once, or stopped half
// way through a request, is closed: its descriptor and thread are not held for as long as a peer likes.
TEST_F(XpcLimitsTest, IdleConnectionsAreClosed) {
  Listener::Limits limits;
  limits.idleTimeout = 200ms;
  Listen(limits);
  const auto frame = Platform::Xpc::EncodeFrame("echo:hi");
  const auto reply = Platform::Xpc::EncodeFrame("hi");
  struct Case {
    const char* name;
    std::vector<std::uint8_t> sent;
    std::string answered;
  };
  const Case cases[] = {
      {"never asked", {}, ""},
      {"asked once", frame, std::string(reply.begin(), reply.end())},
      {"half a request", {frame.begin(), frame.begin() + 5}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer;
    ASSERT_TRUE(peer.connected());
    if (!c.sent.empty()) ASSERT_TRUE(peer.Send(c.sent));
    EXPECT_EQ(peer.UntilClosed(), c.answered) << "still open after a minute";
  }
}

// Beyond the limit a new connection is closed at once; once a connection ends, a new one is served.
TEST_F(XpcLimitsTest, ConnectionsBeyondTheLimitAreRefused) {
  Listener::Limits limits;
  limits.maxConnections = 2;
  Listen(limits);
  auto first = Client::Connect(kService);
  auto second = Client::Connect(kService);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ((*first)->Call("echo:1", 60s), "1");
  EXPECT_EQ((*second)->Call("echo:2", 60s), "2");
  auto third = Client::Connect(kService);
  ASSERT_TRUE(third.has_value());
  const auto refused = (*third)->Call("echo:3", 60s);
  ASSERT_FALSE(refused.has_value()) << "a third connection was served";
  EXPECT_EQ(refused.error(), ECONNRESET);
  EXPECT_EQ((*second)->Call("echo:2", 60s), "2") << "the refusal touched a connection it had";

  first->reset();
  // The service notices the end on its own time: a new client is served once it has.
  std::expected<std::string, int> served = std::unexpected(0);
  const auto limit = std::chrono::steady_clock::now() + 1min;
  while (!served && std::chrono::steady_clock::now() < limit) {
    auto next = Client::Connect(kService);
    if (next) served = (*next)->Call("echo:4", 60s);
  }
  EXPECT_EQ(served, "4");
}

// The descriptors in use by the process.
std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') fds.push_back(std::atoi(entry->d_name));
  }
  ::closedir(dir);
  return fds;
}

std::chrono::nanoseconds ProcessCpuTime() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A thread that spins from its start to its end. Its processor time over a window is what a listener
// spinning through the same window would get, however busy the machine is. It runs before the
// constructor returns: a thread that first runs once descriptors are out trips the checker.
class Spinner {
 public:
  Spinner()
      : thread_([this] {
          running_ = true;
          while (on_.load(std::memory_order_relaxed)) {
          }
        }) {
    while (!running_.load()) std::this_thread::yield();
  }
  ~Spinner() {
    on_ = false;
    thread_.join();
  }
  std::chrono::nanoseconds CpuTime() {
    clockid_t clock{};
    timespec now{};
    if (::pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 || ::clock_gettime(clock, &now) != 0) return {};
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  }

 private:
  std::atomic<bool> on_{true};
  std::atomic<bool> running_{false};
  std::thread thread_;
};

// Every descriptor of the process in use, under a limit just above those open now, until released.
class ExhaustedDescriptors {
 public:
  ExhaustedDescriptors() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    const auto open = OpenDescriptors();
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(*std::max_element(open.begin(), open.end()) + 16);
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return;
    lowered_ = true;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler_.push_back(fd);
  }
  ~ExhaustedDescriptors() { Release(); }
  bool exhausted() const { return lowered_ && !filler_.empty(); }
  // A descriptor that a child process may close in its own copy to have one free.
  int last() const { return filler_.back(); }
  void FreeOne() {
    ::close(filler_.back());
    filler_.pop_back();
  }
  bool Release() {
    for (int fd : filler_) ::close(fd);
    filler_.clear();
    if (!lowered_) return true;
    lowered_ = false;
    return ::setrlimit(RLIMIT_NOFILE, &saved_) == 0;
  }

 private:
  rlimit saved_{};
  bool lowered_ = false;
  std::vector<int> filler_;
};

// With every descriptor of the process in use, a pending connection cannot be accepted: the listener
// waits instead of retrying in a busy loop, and takes the connection once descriptors are free again.
TEST_F(XpcLimitsTest, OutOfDescriptorsAcceptingWaitsAndResumes) {
  Listen({});
  // One round trip first, so the listener's threads have started before descriptors run out: a thread
  // that first runs inside the window trips the undefined-behaviour checker, whose own memory probe
  // needs a descriptor.
  auto warm = Client::Connect(kService);
  ASSERT_TRUE(warm.has_value());
  ASSERT_EQ((*warm)->Call("echo:before", 60s), "before");
  Spinner spinner;  // started, like the listener's threads, before descriptors run out
  ExhaustedDescriptors exhausted;
  ASSERT_TRUE(exhausted.exhausted());
  exhausted.FreeOne();  // one for the peer's socket, none for the listener
  std::optional<RawPeer> peer;
  peer.emplace();
  const bool connected = peer->connected();

  const auto cpuBefore = ProcessCpuTime();
  const auto spunBefore = spinner.CpuTime();
  std::this_thread::sleep_for(1s);  // the window measured, not a wait for something to happen
  const auto spun = spinner.CpuTime() - spunBefore;
  const auto cpu = ProcessCpuTime() - cpuBefore - spun;

  ASSERT_TRUE(exhausted.Release());
  ASSERT_TRUE(connected);
  EXPECT_LT(cpu, spun / 4) << "the listener spun while descriptors were exhausted";
  ASSERT_TRUE(peer->Send(Platform::Xpc::EncodeFrame("echo:late")));
  peer.reset();  // closes: the reply, if any, is not waited for here
  auto client = Client::Connect(kService);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ((*client)->Call("echo:after", 60s), "after") << "the listener did not recover";
}

// A peer that connected and exited before it was accepted leaves its pid free: a process that takes the
// pid before the listener accepts must not lend the connection its identity, which would name that
// process's code. The listener is held off by exhausting descriptors, and the pid is handed to the
// newcomer through the pid namespace's last pid.
TEST_F(XpcLimitsTest, APeerGoneBeforeItWasAcceptedNamesNoProcess) {
  const int lastPid = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (lastPid < 0) GTEST_SKIP() << "the last pid cannot be set here";
  Listen({});
  auto warm = Client::Connect(kService);  // the listener's threads run before descriptors run out
  ASSERT_TRUE(warm.has_value());
  ASSERT_EQ((*warm)->Call("echo:before", 60s), "before");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = Platform::Xpc::ServiceSocketPath(kService);
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.data(), path.size());

  ExhaustedDescriptors exhausted;
  ASSERT_TRUE(exhausted.exhausted());
  // The connector frees a descriptor of its own copy for its socket; this process keeps none for the
  // listener. Only system calls after fork.
  const int spare = exhausted.last();
  const auto connect = [&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(spare);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::_exit(fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? pid : -1;
  };
  // A child that waits to be killed, killed at the latest when the test ends.
  struct Newcomer {
    pid_t pid = -1;
    bool running = false;
    ~Newcomer() { End(); }
    void End() {
      if (!running) return;
      running = false;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } newcomer;
  // Another process of the machine may take the pid first, or hold it: a few tries, each with a
  // connector of its own if need be (the connections of the rounds lost are judged too, under their pids).
  pid_t connector = -1;
  for (int round = 0; round < 20 && !newcomer.running; ++round) {
    connector = connect();
    ASSERT_GT(connector, 0) << "the connector could not connect";
    const std::string previous = std::to_string(connector - 1);
    for (int attempt = 0; attempt < 5 && !newcomer.running; ++attempt) {
      if (::pwrite(lastPid, previous.data(), previous.size(), 0) != static_cast<ssize_t>(previous.size())) {
        ::close(lastPid);
        GTEST_SKIP() << "the last pid cannot be set here";
      }
      newcomer.pid = ::fork();
      if (newcomer.pid == 0) {
        for (;;) ::pause();
      }
      ASSERT_GT(newcomer.pid, 0);
      newcomer.running = true;
      if (newcomer.pid != connector) newcomer.End();
    }
  }
  ::close(lastPid);
  ASSERT_TRUE(exhausted.Release());
  if (!newcomer.running) GTEST_SKIP() << "the connector's pid went to other processes of the machine";
  const auto newcomerIdentity = Platform::CodeSigning::IdentityOfProcess(connector);

  std::optional<Platform::Xpc::AuditToken> token;
  const auto limit = std::chrono::steady_clock::now() + 2min;
  while (!token && std::chrono::steady_clock::now() < limit) {
    {
      std::lock_guard guard(delegate_.mutex);
      for (const auto& judged : delegate_.tokens) {
        if (judged.pid == connector) token = judged;
      }
    }
    if (!token) std::this_thread::sleep_for(10ms);
  }
  // Asked while the newcomer still runs.
  const bool namesCode = token && Platform::CodeSigning::StaticCode::ForProcess(token->pid, token->process);
  newcomer.End();
  ASSERT_TRUE(newcomerIdentity.has_value());
  ASSERT_TRUE(token.has_value()) << "the connection was never judged";
  EXPECT_EQ(token->process, Platform::CodeSigning::ProcessIdentity{})
      << "the connection carries the identity of the process that took the pid since";
  EXPECT_FALSE(namesCode) << "the connection names the newcomer's code";
}

class XpcRemoteConcurrency : public XpcTest {};

// A call whose answer is held back by the service: invalidate cuts it off at once, and neither its
// reply nor its error block runs, not even when the service answers afterwards; later calls are dropped.
TEST_F(XpcRemoteConcurrency, InvalidateCutsOffACallInProgressAndNoBlockRunsAfterIt) {
  auto connection = Platform::Xpc::RemoteConnection::initWithMachServiceName(kService);
  Outcomes outcomes;
  connection->send("block", outcomes.Reply(), outcomes.Error());
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (delegate_.object->calls.load() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  ASSERT_EQ(delegate_.object->calls.load(), 1) << "the service never got the call";
  auto invalidated = std::async(std::launch::async, [&] { connection->invalidate(); });
  ASSERT_EQ(invalidated.wait_for(10s), std::future_status::ready) << "invalidate waited for the answer";
  delegate_.object->Release();
  connection->send("echo:later", outcomes.Reply(), outcomes.Error());
  connection.reset();  // drains the connection's queue
  EXPECT_TRUE(outcomes.Now().empty()) << outcomes.Now().front();
}

// Holds the check of the first connection until released or abandoned; accepts every later one at once.
class HoldingDelegate : public Delegate {
 public:
  bool shouldAcceptNewConnection(Listener& listener, const std::shared_ptr<Connection>& connection) override {
    {
      std::unique_lock lock(holdMutex);
      if (checks++ == 0) {
        holding = true;
        changed.notify_all();
        while (!released && !connection->abandoned()) changed.wait_for(lock, 10ms);
        abandonedWhileHeld = !released;
        holding = false;
        changed.notify_all();
        if (abandonedWhileHeld) return false;
      }
    }
    return Delegate::shouldAcceptNewConnection(listener, connection);
  }
  std::mutex holdMutex;
  std::condition_variable changed;
  int checks = 0;
  bool holding = false;
  bool released = false;
  bool abandonedWhileHeld = false;
};

// A check that takes long holds up only its own peer: other clients are served meanwhile, and a stop
// abandons the check instead of waiting it out.
TEST(XpcConcurrency, ASlowCheckHoldsUpOnlyItsPeerAndAStopAbandonsIt) {
  TemporaryRoot root;
  HoldingDelegate delegate;
  auto listener = Listening(delegate);
  ASSERT_NE(listener, nullptr);
  auto slow = Client::Connect(kService);
  ASSERT_TRUE(slow.has_value());
  {
    std::unique_lock lock(delegate.holdMutex);
    ASSERT_TRUE(delegate.changed.wait_for(lock, 1min, [&] { return delegate.holding; }));
  }
  for (int i = 0; i < 3; ++i) {
    auto other = Client::Connect(kService);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ((*other)->Call("echo:served", 20s), "served") << "held up by another peer's check";
  }
  auto stopped = std::async(std::launch::async, [&] { listener->invalidate(); });
  const bool prompt = stopped.wait_for(1min) == std::future_status::ready;
  if (!prompt) {
    std::lock_guard guard(delegate.holdMutex);
    delegate.released = true;
  }
  stopped.wait();
  EXPECT_TRUE(prompt) << "the stop waited for the check";
  std::lock_guard guard(delegate.holdMutex);
  EXPECT_TRUE(delegate.abandonedWhileHeld);
}

// Many clients at once against a small limit, and a stop while they go on: each call gets its answer or
// a refusal, never a hang or another client's answer, and the stop ends promptly.
TEST(XpcConcurrency, ManyClientsBeyondTheLimitAndAStopAmongThem) {
  TemporaryRoot root;
  Delegate delegate;
  Listener::Limits limits;
  limits.maxConnections = 3;
  auto listener = Listening(delegate, limits);
  ASSERT_NE(listener, nullptr);
  std::atomic<int> served{0};
  std::atomic<int> wrong{0};
  std::atomic<bool> stopped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        auto client = Client::Connect(kService);
        if (!client) {
          if (!stopped.load()) ++wrong;  // before the stop, connecting never fails
          continue;
        }
        const std::string text = std::to_string(t) + "/" + std::to_string(round);
        const auto reply = (*client)->Call("echo:" + text, 60s);
        if (reply) {
          if (*reply == text)
            ++served;
          else
            ++wrong;
        } else if (reply.error() != ECONNRESET) {
          ++wrong;
        }
      }
    });
  }
  const auto limit = std::chrono::steady_clock::now() + 1min;
  while (served.load() < 20 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  auto stop = std::async(std::launch::async, [&] {
    stopped.store(true);
    listener->invalidate();
  });
  EXPECT_EQ(stop.wait_for(1min), std::future_status::ready) << "the stop hung among the clients";
  for (auto& thread : threads) thread.join();
  EXPECT_GE(served.load(), 20);
  EXPECT_EQ(wrong.load(), 0);
}

// Several clients at once, each on its own connection and thread, while the listener accepts more.
TEST(XpcConcurrency, ClientsOnTheirOwnConnectionsGetTheirOwnAnswers) {
  TemporaryRoot root;
  Delegate delegate;
  auto listener = Listening(delegate);
  ASSERT_NE(listener, nullptr);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        auto client = Client::Connect(kService);
        if (!client) {
          ++wrong;
          continue;
        }
        for (int i = 0; i < 5; ++i) {
          const std::string text = std::to_string(t) + "/" + std::to_string(round) + "/" + std::to_string(i);
          if ((*client)->Call("echo:" + text, 10s) != text) ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  listener->invalidate();
}

}  // namespace
