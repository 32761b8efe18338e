#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <openssl/ssl.h>

#include "Platform/Clock/Clock.h"
#include "Platform/Tls/Resolver.h"
#include "Source/Communications/Protocol/CloudProtoMessages.h"
#include "Tests/Platform/Tls/TlsTestSupport.h"
#include "Tests/Support/HangBound.h"

namespace {

using namespace Platform::Tls;
using namespace TlsTesting;
using Communications::CloudProtoConnectV2;
using Communications::CloudProtoEstablished;
using Communications::CloudProtoEvent;
using Communications::CloudProtoEventAck;

TEST(TlsStreamConcurrency, ChallengeAfterHandshakeCarriesTheChainBeforeAnyData) {
  TestCloud::Script script;
  script.establishedType = 2;
  script.agentID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  auto cloud = StartCloud(script);
  Client client;
  client.delegate->cloud = cloud.get();
  client.Open("localhost", cloud->port());
  // Issued before the task even starts: it must wait for the accepted challenge.
  Once<std::optional<Error>> written;
  client.task->writeData(CloudProtoConnectV2{}.allNetworkData(), 10, [&](std::optional<Error> e) { written.Set(e); });
  client.task->resume();

  auto seen = client.delegate->challenge.Await();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->queueLabel, kDelegateQueueLabel);
  EXPECT_EQ(seen->connectMessagesAtChallenge, 0u);
  const ProtectionSpace& space = seen->challenge.protectionSpace;
  EXPECT_EQ(space.authenticationMethod, AuthenticationMethod::serverTrust);
  EXPECT_EQ(space.host, "localhost");
  ASSERT_NE(space.serverTrust, nullptr);
  EXPECT_EQ(space.serverTrust->evaluate(), TrustResultType::proceed);
  ASSERT_EQ(space.serverTrust->certificateCount(), 2u);
  EXPECT_EQ(space.serverTrust->certificateAtIndex(0), DerOfPem(PkiFile("server-localhost.pem")));
  EXPECT_EQ(space.serverTrust->certificateAtIndex(1), DerOfPem(PkiFile("ca.pem")));
  EXPECT_FALSE(space.serverTrust->certificateAtIndex(2).has_value());

  EXPECT_EQ(written.Await(), std::optional<std::optional<Error>>(std::in_place, std::nullopt));
  auto reply = client.Receive();
  ASSERT_TRUE(reply.has_value()) << Communications::Describe(reply.error());
  const auto* established = (*reply)->As<CloudProtoEstablished>();
  ASSERT_NE(established, nullptr);
  EXPECT_EQ(established->type, Communications::CloudProtoEstablishedType::newAgentID);
  EXPECT_EQ(established->agentID, script.agentID);

  const auto local = client.task->localEndpoint();
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->family, kAddressFamilyIPv4);
  EXPECT_EQ(local->address, "127.0.0.1");
  EXPECT_NE(local->port, 0);
  EXPECT_FALSE(client.task->error().has_value());
}

TEST(TlsStreamConcurrency, ChainVerdictAndDefaultHandling) {
  struct Case {
    const char* name;
    const char* host;
    TestCloud::Script::Leaf leaf;
    std::string anchors;
    TrustResultType verdict;
  } cases[] = {
      {"trusted leaf for its name", "localhost", TestCloud::Script::Leaf::localhost, PkiFile("ca.pem"),
       TrustResultType::proceed},
      {"trusted leaf for its address", "127.0.0.1", TestCloud::Script::Leaf::localhost, PkiFile("ca.pem"),
       TrustResultType::proceed},
      {"trusted chain, leaf for another name", "localhost", TestCloud::Script::Leaf::other, PkiFile("ca.pem"),
       TrustResultType::recoverableTrustFailure},
      {"chain from an authority not trusted", "localhost", TestCloud::Script::Leaf::localhost,
       PkiFile("server-other.pem"), TrustResultType::recoverableTrustFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestCloud::Script script;
    script.leaf = c.leaf;
    auto cloud = StartCloud(script);
    Client client;
    client.delegate->disposition = AuthChallengeDisposition::performDefaultHandling;
    client.Open(c.host, cloud->port(), c.anchors);
    client.task->resume();
    auto seen = client.delegate->challenge.Await();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->challenge.protectionSpace.serverTrust->evaluate(), c.verdict);
    const auto writeError = client.Write(CloudProtoConnectV2{}.allNetworkData());
    if (c.verdict == TrustResultType::proceed) {
      EXPECT_FALSE(writeError.has_value());
    } else {
      ASSERT_TRUE(writeError.has_value());
      EXPECT_TRUE(writeError->Is(ErrorDomain::url, kUrlServerCertificateUntrusted)) << Describe(*writeError);
      EXPECT_EQ(client.delegate->completed.Await(), std::optional<std::optional<Error>>(writeError));
    }
  }
}

TEST(TlsStreamConcurrency, CancelledChallengeFailsTheTask) {
  auto cloud = StartCloud();
  Client client;
  client.delegate->disposition = AuthChallengeDisposition::cancelAuthenticationChallenge;
  client.Open("localhost", cloud->port());
  client.task->resume();
  Once<std::tuple<bool, bool, std::optional<Error>>> read;
  client.task->readData(1, 8, 0, [&](std::optional<std::vector<std::uint8_t>> data, bool eof, std::optional<Error> e) {
    read.Set({data.has_value(), eof, e});
  });
  const auto readResult = read.Await();
  ASSERT_TRUE(readResult.has_value());
  EXPECT_FALSE(std::get<0>(*readResult));
  ASSERT_TRUE(std::get<2>(*readResult).has_value());
  EXPECT_TRUE(std::get<2>(*readResult)->Is(ErrorDomain::url, kUrlCancelled));
  const auto completed = client.delegate->completed.Await();
  ASSERT_TRUE(completed.has_value() && completed->has_value());
  EXPECT_TRUE((*completed)->Is(ErrorDomain::url, kUrlCancelled));
  EXPECT_EQ(client.task->error(), *completed);
  EXPECT_EQ(client.task->state(), TaskState::completed);
  // Later operations fail at once with the task's error; the cloud never saw a message.
  EXPECT_EQ(client.Write({1, 2, 3}), *completed);
  EXPECT_EQ(cloud->counters().connectMessages, 0u);
}

// A TCP listener on 127.0.0.1 at a port of the kernel's choosing, closed with the object; connections
// wait in its backlog until accepted.
struct LoopbackListener {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  LoopbackListener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 4) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
  }
  ~LoopbackListener() {
    if (fd >= 0) close(fd);
  }
};

// A task without TLS to a loopback listener, and the accepted end that the test plays.
struct PlainConnection {
  LoopbackListener listener;
  Client client;
  std::shared_ptr<StreamTask> task;
  int peer = -1;

  bool Open() {
    if (listener.port == 0) return false;
    client.Open("127.0.0.1", listener.port);
    task = client.session->streamTaskWithHostName("127.0.0.1", listener.port);  // no TLS asked
    task->resume();
    peer = accept(listener.fd, nullptr, nullptr);
    return peer >= 0;
  }
  ~PlainConnection() {
    if (peer >= 0) close(peer);
    if (task) task->cancel();
    client.session->delegateQueue()->Sync([] {});
  }
};

TEST(TlsStreamConcurrency, TimeOutsRunOnTheCurrentClockAndConsumeNothing) {
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock useClock(clock);
  TestCloud::Script script;
  script.acks = TestCloud::Script::Acks::none;
  auto cloud = StartCloud(script);
  {
    Client client;
    client.delegate->holdAnswer = true;
    client.Open("localhost", cloud->port());
    client.task->resume();
    ASSERT_TRUE(client.delegate->challenge.Await().has_value());

    // While the challenge is unanswered nothing can be written or read: both wait, then time out.
    Once<std::optional<Error>> write;
    Once<std::optional<Error>> read;
    client.task->writeData({1, 2, 3}, 5, [&](std::optional<Error> e) { write.Set(e); });
    client.task->readData(8, 8, 5,
                          [&](std::optional<std::vector<std::uint8_t>>, bool, std::optional<Error> e) { read.Set(e); });
    clock.WaitForWaiters(1);  // the timer queue is parked on the deadline
    clock.Advance(Platform::TicksFromSeconds(4));
    clock.WaitForWaiters(1);  // ... and parked again: nothing was due
    EXPECT_FALSE(write.IsSet());
    EXPECT_FALSE(read.IsSet());
    clock.Advance(Platform::TicksFromSeconds(1));
    ASSERT_EQ(write.Await(), std::optional<std::optional<Error>>(TimedOutError()));
    const auto readError = read.Await();
    ASSERT_TRUE(readError.has_value() && readError->has_value());
    EXPECT_TRUE((*readError)->Is(ErrorDomain::posix, 60));

    // The timed-out operations consumed nothing: the stream is still whole.
    client.delegate->Answer();
    CloudProtoConnectV2 connect;
    connect.opaqueValue = 99;
    EXPECT_FALSE(client.Write(connect.allNetworkData(), 0).has_value());
    auto reply = client.Receive(0);
    ASSERT_TRUE(reply.has_value());
    EXPECT_NE((*reply)->As<CloudProtoEstablished>(), nullptr);
    ASSERT_EQ(cloud->connectMessages().size(), 1u);
    EXPECT_EQ(cloud->connectMessages()[0].opaqueValue, 99u);

    // A read waiting on a silent cloud times out with the POSIX time-out; the next read still works.
    Once<std::optional<Error>> idle;
    client.task->readData(8, 8, 2,
                          [&](std::optional<std::vector<std::uint8_t>>, bool, std::optional<Error> e) { idle.Set(e); });
    clock.WaitForWaiters(1);
    clock.Advance(Platform::TicksFromSeconds(2));
    EXPECT_EQ(idle.Await(), std::optional<std::optional<Error>>(TimedOutError()));

    client.Close();
  }
}

// A clock that moves between two readings of the same thread, as a real one may: the chosen reading of
// the test thread comes one tick after the one before it. Timed waiters park briefly, so they see every
// move, and the clock keeps the deadline the last one parked on.
class SteppingClock final : public Platform::Clock {
 public:
  std::uint64_t ContinuousTicks() const override {
    std::lock_guard lock(mutex_);
    if (std::this_thread::get_id() == stepThread_ && ++reads_ == stepOnRead_) ++now_;
    return now_;
  }
  timespec WallTime() const override { return timespec{1'700'000'000, 0}; }
  // The `n`th reading by the calling thread from now on moves the clock one tick first.
  void StepOnRead(unsigned n) {
    std::lock_guard lock(mutex_);
    stepThread_ = std::this_thread::get_id();
    reads_ = 0;
    stepOnRead_ = n;
  }
  void Set(std::uint64_t ticks) {
    std::lock_guard lock(mutex_);
    now_ = ticks;
  }
  std::uint64_t AwaitParkedDeadline() {
    std::unique_lock lock(mutex_);
    parked_.wait_for(lock, TestSupport::kHangBound, [&] { return parkedDeadline_ != 0; });
    return parkedDeadline_;
  }

 protected:
  void ParkOnce(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::uint64_t deadlineTicks) override {
    {
      std::lock_guard guard(mutex_);
      parkedDeadline_ = deadlineTicks;
    }
    parked_.notify_all();
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable parked_;
  mutable std::uint64_t now_ = Platform::TicksFromSeconds(1000);
  mutable unsigned reads_ = 0;
  unsigned stepOnRead_ = 0;
  std::thread::id stepThread_;
  std::uint64_t parkedDeadline_ = 0;
};

// The time-out's timer is due at a moment the deadline must not lie beyond, or the timer wakes the task
// too early to find the read late and nothing wakes it again.
TEST(TlsStreamConcurrency, TimeOutFiresEvenWhenTheClockMovedWhileItWasSet) {
  SteppingClock clock;
  Platform::ScopedCurrentClock useClock(clock);
  Once<std::optional<Error>> read;
  Client client;
  client.Open("localhost", 1);  // never resumed: only the time-out can end the read
  clock.StepOnRead(2);
  client.task->readData(8, 8, 1,
                        [&](std::optional<std::vector<std::uint8_t>>, bool, std::optional<Error> e) { read.Set(e); });
  clock.Set(clock.AwaitParkedDeadline());
  const auto error = read.Await(std::chrono::seconds(5));
  ASSERT_TRUE(error.has_value() && error->has_value());
  EXPECT_TRUE((*error)->Is(ErrorDomain::posix, 60));
}

// Opens `client` to the cloud and exchanges the connect message for the Established one.
void Establish(Client& client, const TestCloud::Server& cloud) {
  client.Open("localhost", cloud.port());
  client.task->resume();
  ASSERT_FALSE(client.Write(CloudProtoConnectV2{}.allNetworkData()).has_value());
  ASSERT_TRUE(client.Receive().has_value());
}

// Many messages keep their order both ways: writes queued all at once, and in-place writes from another
// thread while the I/O thread reads what the peer sends (the cloud's acknowledgement of every write), so
// that an in-place write waits for the connection instead of queueing. Every write completes once, in
// order, and every acknowledgement comes back in order.
TEST(TlsStreamConcurrency, ManyMessagesKeepTheirOrderBothWays) {
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place, while the I/O thread reads" : "queued");
    auto cloud = StartCloud();
    Client client;
    ASSERT_NO_FATAL_FAILURE(Establish(client, *cloud));
    const int count = inPlace ? 2000 : 300;
    std::atomic<int> completed{0};
    std::atomic<int> wrong{0};
    auto writeAll = [&] {
      for (int i = 1; i <= count; ++i) {
        CloudProtoEvent event;
        event.txID = static_cast<std::uint64_t>(i);
        event.eventData.assign(static_cast<std::size_t>((i - 1) % 300 + 1), static_cast<std::uint8_t>(i));
        auto done = [&, i](std::optional<Error> e) {
          if (e || completed.fetch_add(1) + 1 != i) wrong.fetch_add(1);
        };
        if (inPlace) {
          client.task->writeDataCompletingInPlace(event.allNetworkData(), 10, done);
        } else {
          client.task->writeData(event.allNetworkData(), 10, done);
        }
      }
    };
    std::thread writer;
    if (inPlace) {
      writer = std::thread(writeAll);
    } else {
      writeAll();
    }
    std::vector<std::uint64_t> acknowledged;
    for (int i = 1; i <= count; ++i) {
      auto message = client.Receive();
      if (!message) {
        ADD_FAILURE() << Communications::Describe(message.error());
        break;
      }
      const auto* ack = (*message)->As<CloudProtoEventAck>();
      acknowledged.push_back(ack != nullptr ? ack->txID : 0);
    }
    if (writer.joinable()) writer.join();
    std::vector<std::uint64_t> expected(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) expected[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(i + 1);
    EXPECT_EQ(acknowledged, expected);
    // A write the I/O thread finished may still be completing there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (completed.load() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(completed.load(), count);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(cloud->receivedTxIDs(), expected);
  }
}

TEST(TlsStreamConcurrency, ConnectionFailuresCarryTheirDomains) {
  // A port that nothing listens on, for the whole test.
  const ReservedPort closed;
  const std::uint16_t closedPort = closed.port();
  struct Case {
    const char* host;
    std::uint16_t port;
    ErrorDomain domain;
    std::vector<std::int64_t> codes;
  } cases[] = {
      {"127.0.0.1", closedPort, ErrorDomain::posix, {kPosixConnectionRefused}},
      {"no-such-host.invalid", 443, ErrorDomain::network, {kNetworkHostNotFound, kNetworkHostLookupFailed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Client client;
    client.Open(c.host, c.port);
    Once<std::optional<Error>> read;
    client.task->readData(1, 1, 0,
                          [&](std::optional<std::vector<std::uint8_t>>, bool, std::optional<Error> e) { read.Set(e); });
    client.task->resume();
    const auto completed = client.delegate->completed.Await();
    ASSERT_TRUE(completed.has_value() && completed->has_value());
    EXPECT_EQ((*completed)->domain, c.domain) << Describe(**completed);
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), (*completed)->code), c.codes.end()) << Describe(**completed);
    EXPECT_EQ(read.Await(), std::optional<std::optional<Error>>(*completed));
    EXPECT_FALSE(client.delegate->challenge.IsSet());
  }
}

TEST(TlsStreamConcurrency, CancelEndsPendingReadsAndCompletesOnce) {
  TestCloud::Script script;
  script.reply = TestCloud::Script::Reply::silent;
  auto cloud = StartCloud(script);
  Client client;
  client.Open("localhost", cloud->port());
  client.task->resume();
  ASSERT_FALSE(client.Write(CloudProtoConnectV2{}.allNetworkData()).has_value());
  Once<std::optional<Error>> read;
  client.task->readData(8, 8, 0,
                        [&](std::optional<std::vector<std::uint8_t>>, bool, std::optional<Error> e) { read.Set(e); });
  client.session->invalidateAndCancel();
  EXPECT_EQ(read.Await(), std::optional<std::optional<Error>>(CancelledError()));
  EXPECT_EQ(client.delegate->completed.Await(), std::optional<std::optional<Error>>(CancelledError()));
  client.task->cancel();
  EXPECT_EQ(client.delegate->completed.ExtraCalls(), 0);
  EXPECT_EQ(client.session->streamTaskWithHostName("localhost", cloud->port()), nullptr);
}

TEST(TlsStreamConcurrency, AWriteThatHasBegunIsNeverCutByItsTimeOut) {
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock useClock(clock);
  TestCloud::Script script;
  script.reply = TestCloud::Script::Reply::silent;  // reads the connect message, then nothing more
  auto cloud = StartCloud(script);
  Client client;
  client.Open("localhost", cloud->port());
  client.task->resume();
  const auto connect = CloudProtoConnectV2{}.allNetworkData();
  ASSERT_FALSE(client.Write(connect, 0).has_value());
  ASSERT_TRUE(
      cloud->WaitUntil([](const TestCloud::Counters& n) { return n.connectMessages == 1; }, std::chrono::seconds(20)));

  // More than the connection's buffers hold: the write begins, then waits for a reader that never comes.
  Once<std::optional<Error>> big;
  Once<std::optional<Error>> small;
  client.task->writeData(std::vector<std::uint8_t>(64u << 20, 0x42), 5, [&](std::optional<Error> e) { big.Set(e); });
  client.task->writeData({1, 2, 3}, 5, [&](std::optional<Error> e) { small.Set(e); });
  const auto started = std::chrono::steady_clock::now();
  while (client.task->countOfBytesSent() <= connect.size() &&
         std::chrono::steady_clock::now() - started < std::chrono::seconds(20)) {
    std::this_thread::yield();
  }
  ASSERT_GT(client.task->countOfBytesSent(), connect.size());

  clock.WaitForWaiters(1);
  clock.Advance(Platform::TicksFromSeconds(5));
  // The write still waiting times out; the one that has begun is left to finish.
  EXPECT_EQ(small.Await(), std::optional<std::optional<Error>>(TimedOutError()));
  EXPECT_FALSE(big.IsSet());
  client.task->cancel();
  EXPECT_EQ(big.Await(), std::optional<std::optional<Error>>(CancelledError()));
  EXPECT_LT(client.task->countOfBytesSent(), connect.size() + (64u << 20));
}

// The local end comes from the socket: an IPv6 address arrives whole, with the family of the wire values.
TEST(TlsStreamConcurrency, LocalEndpointOfAnIPv6Connection) {
  const int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener >= 0) close(listener);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  {
    Client client;
    client.Open("::1", ntohs(address.sin6_port));
    auto plain = client.session->streamTaskWithHostName("::1", ntohs(address.sin6_port));  // no TLS asked
    plain->resume();
    Once<std::optional<Error>> written;
    plain->writeData({1}, 10, [&](std::optional<Error> e) { written.Set(e); });
    EXPECT_EQ(written.Await(), std::optional<std::optional<Error>>(std::in_place, std::nullopt));
    const auto local = plain->localEndpoint();
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(local->family, kAddressFamilyIPv6);
    EXPECT_EQ(local->address, "::1");
    EXPECT_NE(local->port, 0);
    plain->cancel();
    client.delegate->completed.Await();
    client.session->delegateQueue()->Sync([] {});
  }
}

// A read that asks for no minimum still learns that the stream has ended, or a reader looping on it
// would spin on empty reads for ever.
TEST(TlsStreamConcurrency, ReadWithoutMinimumReportsTheEndOfTheStream) {
  PlainConnection connection;
  ASSERT_TRUE(connection.Open());
  close(std::exchange(connection.peer, -1));
  struct Outcome {
    bool data;
    bool atEOF;
    bool error;
  };
  Once<Outcome> read;
  connection.task->readData(0, 16, 10,
                            [&](std::optional<std::vector<std::uint8_t>> data, bool atEOF, std::optional<Error> e) {
                              read.Set({data.has_value() && !data->empty(), atEOF, e.has_value()});
                            });
  const auto outcome = read.Await();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->data);
  EXPECT_TRUE(outcome->atEOF);
  EXPECT_FALSE(outcome->error);
}

// An empty write is a write like any other: it completes in its turn and leaves nothing behind that
// later writes would wait for.
TEST(TlsStreamConcurrency, AnEmptyFirstWriteCompletesAndTheNextGoesOut) {
  auto cloud = StartCloud();
  Client client;
  client.Open("localhost", cloud->port());
  client.task->resume();
  EXPECT_EQ(client.Write({}), std::nullopt);
  EXPECT_EQ(client.Write(CloudProtoConnectV2{}.allNetworkData()), std::nullopt);
  auto reply = client.Receive();
  ASSERT_TRUE(reply.has_value()) << Communications::Describe(reply.error());
  EXPECT_NE((*reply)->As<CloudProtoEstablished>(), nullptr);
  EXPECT_EQ(client.Write({}), std::nullopt);
  EXPECT_EQ(client.task->countOfBytesSent(), CloudProtoConnectV2{}.allNetworkData().size());
}

// A TLS server for one connection that the test plays step by step (the test cloud only follows its
// script). Every blocking step is bounded in time so a broken test fails instead of hanging.
class TlsPeer {
 public:
  TlsPeer() {
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(context_, PkiFile("server-localhost.pem").c_str());
    SSL_CTX_use_PrivateKey_file(context_, PkiFile("server-localhost.key").c_str(), SSL_FILETYPE_PEM);
  }
  ~TlsPeer() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
    SSL_CTX_free(context_);
  }
  std::uint16_t port() const { return listener_.port; }

  // Accepts the client and completes the handshake.
  bool Accept() { return Connect() && Handshake(); }
  // Accepts the client's TCP connection only.
  bool Connect() {
    pollfd ready{listener_.fd, POLLIN, 0};
    constexpr auto kBound = std::chrono::duration_cast<std::chrono::seconds>(TestSupport::kHangBound);
    if (poll(&ready, 1, static_cast<int>(kBound.count() * 1000)) != 1) return false;
    fd_ = accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd_ < 0) return false;
    const timeval limit{static_cast<time_t>(kBound.count()), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // Each Send goes out at once: a reset right after it must not discard it unsent.
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }
  bool Handshake() {
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    return SSL_accept(ssl_) == 1;
  }
  // Takes what the client sent so far (its ClientHello, before the handshake) without answering.
  bool Receive() {
    char buffer[4096];
    return recv(fd_, buffer, sizeof buffer, 0) > 0;
  }
  // Bytes straight onto the connection, outside TLS.
  bool SendRaw(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  bool Send(const std::string& text) { return SSL_write(ssl_, text.data(), static_cast<int>(text.size())) > 0; }
  // Reads `count` bytes of application data (fewer when the connection ends or stalls for the hang bound).
  std::vector<std::uint8_t> Read(std::size_t count) {
    std::vector<std::uint8_t> data(count);
    std::size_t got = 0;
    while (got < count) {
      std::size_t n = 0;
      if (SSL_read_ex(ssl_, data.data() + got, count - got, &n) != 1) break;
      got += n;
    }
    data.resize(got);
    return data;
  }
  // Ends the connection with a reset, as a crashed or hostile server does.
  void Reset() {
    const linger abort{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd_);
    fd_ = -1;
  }

 private:
  LoopbackListener listener_;
  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
};

// A server that sends its last message and resets: the write that fails on the reset gets that error,
// and the read still gets the message that had arrived before it.
TEST(TlsStreamConcurrency, BytesThatArrivedBeforeAResetReachTheReadWhenAWriteFails) {
  TlsPeer peer;
  Client client;
  client.Open("localhost", peer.port());
  client.task->resume();
  ASSERT_TRUE(peer.Accept());

  // A write larger than the connection's buffers begins and waits for a reader that never comes.
  Once<std::optional<Error>> write;
  client.task->writeData(std::vector<std::uint8_t>(64u << 20, 0x42), 0, [&](std::optional<Error> e) { write.Set(e); });
  const auto started = std::chrono::steady_clock::now();
  while (client.task->countOfBytesSent() == 0 &&
         std::chrono::steady_clock::now() - started < std::chrono::seconds(20)) {
    std::this_thread::yield();
  }
  ASSERT_GT(client.task->countOfBytesSent(), 0u);
  struct Outcome {
    std::string data;
    std::optional<Error> error;
  };
  Once<Outcome> read;
  client.task->readData(5, 5, 0, [&](std::optional<std::vector<std::uint8_t>> data, bool, std::optional<Error> e) {
    read.Set({data ? std::string(data->begin(), data->end()) : std::string(), e});
  });

  ASSERT_TRUE(peer.Send("HELLO"));
  peer.Reset();
  const auto got = read.Await();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data, "HELLO");
  EXPECT_EQ(got->error, std::nullopt) << Describe(*got->error);
  const auto written = write.Await();
  ASSERT_TRUE(written.has_value() && written->has_value());
  EXPECT_TRUE((*written)->Is(ErrorDomain::posix, kPosixConnectionReset) ||
              (*written)->Is(ErrorDomain::posix, kPosixBrokenPipe))
      << Describe(**written);
  EXPECT_EQ(client.delegate->completed.Await(), std::optional<std::optional<Error>>(*written));
}

// The same, when the write meets the reset first (it goes out before the read in the task's turn): the
// socket then reads as ended, which is the reset and not the server closing the stream, so the read gets
// what arrived together with the error; a read that got nothing gets the error alone.
TEST(TlsStreamConcurrency, AResetThatAWriteMeetsFirstReachesTheReadsAsAnError) {
  TlsPeer peer;
  Client client;
  client.delegate->holdAnswer = true;
  client.Open("localhost", peer.port());
  struct Outcome {
    std::string data;
    bool atEOF;
    std::optional<Error> error;
  };
  Once<Outcome> partial;
  Once<Outcome> empty;
  auto record = [](Once<Outcome>& into) {
    return [&into](std::optional<std::vector<std::uint8_t>> data, bool atEOF, std::optional<Error> e) {
      into.Set({data ? std::string(data->begin(), data->end()) : std::string(), atEOF, e});
    };
  };
  client.task->readData(10, 10, 0, record(partial));
  client.task->readData(1, 10, 0, record(empty));
  Once<std::optional<Error>> write;
  client.task->writeData({1, 2, 3}, 0, [&](std::optional<Error> e) { write.Set(e); });
  client.task->resume();
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(client.delegate->challenge.Await().has_value());
  ASSERT_TRUE(peer.Send("HEL"));
  peer.Reset();
  client.delegate->Answer();

  const auto written = write.Await();
  ASSERT_TRUE(written.has_value() && written->has_value());
  EXPECT_TRUE((*written)->Is(ErrorDomain::posix, kPosixConnectionReset)) << Describe(**written);
  const auto got = partial.Await();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data, "HEL");
  EXPECT_FALSE(got->atEOF);
  EXPECT_EQ(got->error, *written);
  const auto none = empty.Await();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->atEOF);
  EXPECT_EQ(none->error, *written);
}

// A server that resets, or sends what is not TLS, at each point of the connection: the task ends with
// an error, the waiting read gets that error (not an end of stream), the write completes once (with it,
// unless it was out already), and the task goes away without waiting.
enum class Hostility {
  resetAtAccept,
  resetAfterClientHello,
  plainTextForServerHello,
  resetDuringChallenge,
  garbageRecord
};

class TlsStreamHostilePeerConcurrency : public testing::TestWithParam<Hostility> {};

TEST_P(TlsStreamHostilePeerConcurrency, EveryOperationCompletesOnceWithTheTasksError) {
  TlsPeer peer;
  Once<std::optional<Error>> write;
  struct Outcome {
    bool atEOF;
    std::optional<Error> error;
  };
  Once<Outcome> read;
  Client client;
  client.delegate->holdAnswer = GetParam() == Hostility::resetDuringChallenge;
  client.Open("localhost", peer.port());
  client.task->readData(10, 10, 0, [&](std::optional<std::vector<std::uint8_t>>, bool atEOF, std::optional<Error> e) {
    read.Set({atEOF, e});
  });
  client.task->writeData({1, 2, 3}, 0, [&](std::optional<Error> e) { write.Set(e); });
  client.task->resume();
  ASSERT_TRUE(peer.Connect());
  switch (GetParam()) {
    case Hostility::resetAtAccept:
      peer.Reset();
      break;
    case Hostility::resetAfterClientHello:
      ASSERT_TRUE(peer.Receive());
      peer.Reset();
      break;
    case Hostility::plainTextForServerHello:
      ASSERT_TRUE(peer.Receive());
      ASSERT_TRUE(peer.SendRaw("HTTP/1.1 400 Bad Request\r\n\r\n"));
      break;
    case Hostility::resetDuringChallenge:
      ASSERT_TRUE(peer.Handshake());
      ASSERT_TRUE(client.delegate->challenge.Await().has_value());
      peer.Reset();
      client.delegate->Answer();
      break;
    case Hostility::garbageRecord:  // an application-data record that does not decrypt
      ASSERT_TRUE(peer.Handshake());
      ASSERT_TRUE(peer.SendRaw(std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'x')));
      break;
  }
  const auto completed = client.delegate->completed.Await();
  ASSERT_TRUE(completed.has_value() && completed->has_value());
  const Error& error = **completed;
  if (GetParam() == Hostility::plainTextForServerHello) {
    EXPECT_TRUE(error.Is(ErrorDomain::url, kUrlSecureConnectionFailed)) << Describe(error);
  }
  const auto got = read.Await();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->atEOF);
  EXPECT_EQ(got->error, error) << Describe(error);
  const auto written = write.Await();
  ASSERT_TRUE(written.has_value());
  if (written->has_value()) EXPECT_EQ(**written, error);
  auto closing = std::async(std::launch::async, [&] { client.Close(); });
  EXPECT_EQ(closing.wait_for(TestSupport::kHangBound), std::future_status::ready);
  EXPECT_EQ(read.ExtraCalls(), 0);
  EXPECT_EQ(write.ExtraCalls(), 0);
}

INSTANTIATE_TEST_SUITE_P(EachPoint, TlsStreamHostilePeerConcurrency,
                         testing::Values(Hostility::resetAtAccept, Hostility::resetAfterClientHello,
                                         Hostility::plainTextForServerHello, Hostility::resetDuringChallenge,
                                         Hostility::garbageRecord));

// A resolver that does not answer until the test lets it, as one whose servers are unreachable. Each
// instance has a state of its own: a resolving thread of an earlier one (released, and maybe still on
// its way out) keeps that one's, so nothing carries over to the next test.
class StalledResolver {
 public:
  StalledResolver() {
    {
      std::lock_guard guard(currentLock_);
      current_ = state_;
    }
    Platform::Tls::SetResolverForTesting(&Resolve);
  }
  ~StalledResolver() {
    Release();
    Platform::Tls::SetResolverForTesting(nullptr);
    std::lock_guard guard(currentLock_);
    current_.reset();
  }
  bool AwaitEntered() {
    std::unique_lock guard(state_->lock);
    return state_->changed.wait_for(guard, TestSupport::kHangBound, [&] { return state_->entered > 0; });
  }
  void Release() {
    std::lock_guard guard(state_->lock);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    int entered = 0;
    bool released = false;
  };
  static int Resolve(const char*, const char*, const addrinfo*, addrinfo**) {
    std::shared_ptr<State> state;
    {
      std::lock_guard guard(currentLock_);
      state = current_;
    }
    if (state == nullptr) return EAI_AGAIN;
    std::unique_lock guard(state->lock);
    ++state->entered;
    state->changed.notify_all();
    state->changed.wait(guard, [&] { return state->released; });
    return EAI_AGAIN;
  }
  // The resolver is a plain function: it finds the state of the instance installed now.
  static inline std::mutex currentLock_;
  static inline std::shared_ptr<State> current_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// While the name is being resolved the task's time-outs, its cancel and its destruction all work.
TEST(TlsStreamConcurrency, AResolverThatDoesNotAnswerHoldsNothingElse) {
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock useClock(clock);
  StalledResolver resolver;
  Client client;
  client.Open("stalled.invalid", 443);
  Once<std::optional<Error>> write;
  Once<std::optional<Error>> read;
  client.task->writeData({1}, 0.5, [&](std::optional<Error> e) { write.Set(e); });
  client.task->readData(1, 1, 1,
                        [&](std::optional<std::vector<std::uint8_t>>, bool, std::optional<Error> e) { read.Set(e); });
  client.task->resume();
  ASSERT_TRUE(resolver.AwaitEntered());

  clock.WaitForWaiters(1);
  clock.Advance(Platform::TicksFromMilliseconds(500));
  EXPECT_EQ(write.Await(std::chrono::seconds(5)), std::optional<std::optional<Error>>(TimedOutError()));
  EXPECT_FALSE(read.IsSet());
  clock.WaitForWaiters(1);
  clock.Advance(Platform::TicksFromMilliseconds(500));
  EXPECT_EQ(read.Await(std::chrono::seconds(5)), std::optional<std::optional<Error>>(TimedOutError()));

  client.task->cancel();
  EXPECT_EQ(client.delegate->completed.Await(std::chrono::seconds(5)),
            std::optional<std::optional<Error>>(CancelledError()));
  // The task and its session go away without waiting for the resolver.
  auto closing = std::async(std::launch::async, [&] { client.Close(); });
  const bool closed = closing.wait_for(TestSupport::kHangBound) == std::future_status::ready;
  resolver.Release();
  EXPECT_TRUE(closed);
}

// A server that accepts the connection and never answers the handshake fails the task at the set-up
// deadline, with the pending operations.
TEST(TlsStreamConcurrency, ASilentServerFailsTheTaskAtTheSetUpDeadline) {
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock useClock(clock);
  LoopbackListener listener;  // never accepts
  ASSERT_NE(listener.port, 0);
  {
    Client client;
    client.Open("127.0.0.1", listener.port);
    Once<std::optional<Error>> read;
    client.task->readData(1, 1, 0,
                          [&](std::optional<std::vector<std::uint8_t>>, bool, std::optional<Error> e) { read.Set(e); });
    client.task->resume();
    clock.WaitForWaiters(1);
    clock.Advance(Platform::TicksFromSeconds(59));
    clock.WaitForWaiters(1);
    EXPECT_FALSE(client.delegate->completed.IsSet());
    clock.Advance(Platform::TicksFromSeconds(1));
    const auto completed = client.delegate->completed.Await();
    ASSERT_TRUE(completed.has_value() && completed->has_value());
    EXPECT_TRUE((*completed)->Is(ErrorDomain::posix, kPosixTimedOut)) << Describe(**completed);
    EXPECT_EQ(read.Await(), std::optional<std::optional<Error>>(*completed));
    EXPECT_FALSE(client.delegate->challenge.IsSet());
  }
}

// The order of completions: a later read whose own time-out passes completes then, before the earlier
// read still waiting, and takes nothing from it.
TEST(TlsStreamConcurrency, ATimedOutReadCompletesBeforeAnEarlierOneAndTakesNothing) {
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock useClock(clock);
  PlainConnection connection;
  ASSERT_TRUE(connection.Open());
  Once<std::string> first;
  Once<std::optional<Error>> second;
  connection.task->readData(4, 4, 0, [&](std::optional<std::vector<std::uint8_t>> data, bool, std::optional<Error>) {
    first.Set(data ? std::string(data->begin(), data->end()) : std::string());
  });
  connection.task->readData(
      4, 4, 1, [&](std::optional<std::vector<std::uint8_t>>, bool, std::optional<Error> e) { second.Set(e); });
  clock.WaitForWaiters(1);
  clock.Advance(Platform::TicksFromSeconds(1));
  EXPECT_EQ(second.Await(), std::optional<std::optional<Error>>(TimedOutError()));
  EXPECT_FALSE(first.IsSet());
  ASSERT_EQ(send(connection.peer, "abcd", 4, MSG_NOSIGNAL), 4);
  EXPECT_EQ(first.Await(), std::optional<std::string>("abcd"));
}

// Records that arrived one by one before a read reach it together, up to its maximum: a run of small
// messages costs one completion, not one each.
TEST(TlsStreamConcurrency, ARunOfRecordsAlreadyThereReachesOneReadTogether) {
  auto cloud = StartCloud();
  Client client;
  ASSERT_NO_FATAL_FAILURE(Establish(client, *cloud));
  std::size_t total = 0;
  for (std::uint64_t i = 1; i <= 3; ++i) {
    CloudProtoEvent event;
    event.txID = i;
    event.eventData.assign(100, static_cast<std::uint8_t>(i));
    total += event.allNetworkData().size();
    cloud->SendEvent(event);  // each its own TLS record
  }
  ASSERT_TRUE(
      cloud->WaitUntil([](const TestCloud::Counters& c) { return c.eventsSent == 3; }, std::chrono::seconds(10)));
  Once<std::size_t> got;
  client.task->readData(1, 65536, 10, [&](std::optional<std::vector<std::uint8_t>> data, bool, std::optional<Error>) {
    got.Set(data ? data->size() : 0);
  });
  EXPECT_EQ(got.Await(), std::optional<std::size_t>(total));
  Once<std::size_t> capped;
  cloud->SendEvent(CloudProtoEvent{});
  cloud->SendEvent(CloudProtoEvent{});
  ASSERT_TRUE(
      cloud->WaitUntil([](const TestCloud::Counters& c) { return c.eventsSent == 5; }, std::chrono::seconds(10)));
  client.task->readData(1, 10, 10, [&](std::optional<std::vector<std::uint8_t>> data, bool, std::optional<Error>) {
    capped.Set(data ? data->size() : 0);
  });
  EXPECT_EQ(capped.Await(), std::optional<std::size_t>(10));  // never more than the read's maximum
  client.Close();
}

// Operations due after a time-out already armed share its timer; when it fires, the next deadline still
// waiting gets one. Each still times out at its own deadline, not before and not never.
TEST(TlsStreamConcurrency, OperationsSharingATimerEachTimeOutAtTheirOwnDeadline) {
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock useClock(clock);
  PlainConnection connection;
  ASSERT_TRUE(connection.Open());
  Once<std::optional<Error>> first, second, third;
  auto into = [](Once<std::optional<Error>>& once) {
    return [&once](std::optional<std::vector<std::uint8_t>>, bool, std::optional<Error> e) { once.Set(e); };
  };
  connection.task->readData(4, 4, 1, into(first));
  connection.task->readData(4, 4, 3, into(second));
  connection.task->readData(4, 4, 3, into(third));
  clock.WaitForWaiters(1);
  clock.Advance(Platform::TicksFromSeconds(1));
  EXPECT_EQ(first.Await(), std::optional<std::optional<Error>>(TimedOutError()));
  clock.WaitForWaiters(1);  // parked again, on the next deadline
  clock.Advance(Platform::TicksFromSeconds(1));
  clock.WaitForWaiters(1);
  EXPECT_FALSE(second.IsSet());
  EXPECT_FALSE(third.IsSet());
  clock.Advance(Platform::TicksFromSeconds(1));
  EXPECT_EQ(second.Await(), std::optional<std::optional<Error>>(TimedOutError()));
  EXPECT_EQ(third.Await(), std::optional<std::optional<Error>>(TimedOutError()));
}

// A write's completion came, without an error.
bool Succeeded(const std::optional<std::optional<Error>>& completion) {
  return completion.has_value() && !completion->has_value();
}

// Opens `client` to `peer` and waits until the task serves the connection (a first write went out).
void OpenServed(TlsPeer& peer, Client& client) {
  client.Open("localhost", peer.port());
  client.task->resume();
  ASSERT_TRUE(peer.Accept());
  Once<std::optional<Error>> first;
  client.task->writeData({9}, 0, [&](std::optional<Error> e) { first.Set(e); });
  ASSERT_TRUE(Succeeded(first.Await()));
  ASSERT_EQ(peer.Read(1), std::vector<std::uint8_t>{9});
}

// Writes whose completions run in place: the calling thread writes while nothing is queued before it,
// the task's I/O thread otherwise. Writers on several threads, in place and queued, keep each thread's
// order on the connection, every write completes once and without error, and the in-place ones of a
// thread complete in their order.
TEST(TlsStreamConcurrency, InPlaceWritesKeepTheOrderOfTheirThreadsAmongQueuedOnes) {
  auto cloud = StartCloud();
  Client client;
  ASSERT_NO_FATAL_FAILURE(Establish(client, *cloud));
  constexpr int kThreads = 3;  // thread 0 queues its writes, the others write in place
  constexpr int kEach = 200;
  std::atomic<int> completed{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      auto last = std::make_shared<std::atomic<int>>(0);
      for (int i = 1; i <= kEach; ++i) {
        CloudProtoEvent event;
        event.txID = static_cast<std::uint64_t>(t * 1000 + i);
        event.eventData.assign(static_cast<std::size_t>(i), static_cast<std::uint8_t>(i));
        auto done = [&, last, i](std::optional<Error> e) {
          if (e || last->exchange(i) != i - 1) wrong.fetch_add(1);
          completed.fetch_add(1);
        };
        if (t == 0) {
          client.task->writeData(event.allNetworkData(), 10, done);
        } else {
          client.task->writeDataCompletingInPlace(event.allNetworkData(), 10, done);
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();
  ASSERT_TRUE(cloud->WaitUntil([](const TestCloud::Counters& c) { return c.events == kThreads * kEach; },
                               std::chrono::seconds(20)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (completed.load() < kThreads * kEach && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(completed.load(), kThreads * kEach);
  EXPECT_EQ(wrong.load(), 0);
  std::vector<int> next(kThreads, 1);
  for (const std::uint64_t id : cloud->receivedTxIDs()) {
    const auto t = static_cast<std::size_t>(id / 1000);
    ASSERT_LT(t, next.size());
    EXPECT_EQ(static_cast<int>(id % 1000), next[t]) << "writer " << t << " out of order";
    next[t] = static_cast<int>(id % 1000) + 1;
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach + 1));
}

// An in-place write larger than the connection takes at once: the caller writes what it can, the task
// writes the rest before any write issued after it, and completes it once the last byte is out.
TEST(TlsStreamConcurrency, AnInPlaceWriteTheConnectionCannotTakeAtOnceIsFinishedByTheTask) {
  TlsPeer peer;
  Client client;
  ASSERT_NO_FATAL_FAILURE(OpenServed(peer, client));

  constexpr std::size_t kBig = 32u << 20;  // beyond what the socket buffers hold
  Once<std::optional<Error>> big;
  Once<std::optional<Error>> after;
  client.task->writeDataCompletingInPlace(std::vector<std::uint8_t>(kBig, 0x42), 0,
                                          [&](std::optional<Error> e) { big.Set(e); });
  EXPECT_FALSE(big.IsSet());
  EXPECT_GT(client.task->countOfBytesSent(), 1u);  // this thread wrote the beginning
  client.task->writeData({7, 7, 7}, 0, [&](std::optional<Error> e) { after.Set(e); });
  const std::vector<std::uint8_t> received = peer.Read(kBig + 3);
  ASSERT_EQ(received.size(), kBig + 3);
  EXPECT_EQ(std::count(received.begin(), received.begin() + kBig, 0x42), static_cast<std::ptrdiff_t>(kBig));
  EXPECT_EQ(std::vector<std::uint8_t>(received.begin() + kBig, received.end()), (std::vector<std::uint8_t>{7, 7, 7}));
  EXPECT_TRUE(Succeeded(big.Await()));
  EXPECT_TRUE(Succeeded(after.Await()));
  EXPECT_EQ(big.ExtraCalls(), 0);
}

// The last reference to a task may go inside an in-place completion, on the task's I/O thread (a write
// the connection took only in part) or on the writing thread: the task goes without any thread touching
// it afterwards, and the connection is closed.
TEST(TlsStreamConcurrency, TheLastReferenceMayGoInsideAnInPlaceCompletion) {
  for (const std::size_t size : {std::size_t{32} << 20, std::size_t{16}}) {
    TlsPeer peer;
    Client client;
    ASSERT_NO_FATAL_FAILURE(OpenServed(peer, client));
    Once<std::optional<Error>> done;
    std::weak_ptr<StreamTask> watch = client.task;
    auto task = std::move(client.task);
    StreamTask* raw = task.get();
    raw->writeDataCompletingInPlace(std::vector<std::uint8_t>(size, 0x42), 0,
                                    [&done, task = std::move(task)](std::optional<Error> e) mutable {
                                      task.reset();  // the last reference
                                      done.Set(e);
                                    });
    EXPECT_EQ(peer.Read(size).size(), size);
    EXPECT_TRUE(Succeeded(done.Await()));
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(peer.Read(1).empty());  // the task closed the connection once it went
  }
}

// A task that ends (cancelled, or its last reference gone) right after its writes completed, while the
// peer has not read them yet and bytes the peer sent wait unread at the task's end (a record the task
// never read; TLS 1.3 session tickets do the same): most of what was written still sits in the task's
// send queue, and it reaches the peer whole and in order, followed by an orderly end of the stream.
TEST(TlsStreamConcurrency, WhatWasWrittenReachesThePeerAfterTheTaskEndsWithUnreadInput) {
  enum class End { cancel, lastReference };
  for (const End end : {End::cancel, End::lastReference}) {
    SCOPED_TRACE(end == End::cancel ? "cancel" : "last reference");
    TlsPeer peer;
    Client client;
    ASSERT_NO_FATAL_FAILURE(OpenServed(peer, client));
    ASSERT_TRUE(peer.Send("never read by the task"));
    // Far beyond what the peer's receive window takes while it reads nothing, well within what the
    // connection's buffers hold together.
    constexpr std::size_t kSize = 1u << 20;
    std::vector<std::uint8_t> written(kSize);
    for (std::size_t i = 0; i < kSize; ++i) written[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    ASSERT_TRUE(Succeeded(client.Write(written)));
    if (end == End::cancel) {
      client.task->cancel();
      ASSERT_TRUE(client.delegate->completed.Await().has_value());
    } else {
      client.task.reset();  // the task closes the connection as it goes
    }
    const std::vector<std::uint8_t> received = peer.Read(kSize);
    ASSERT_EQ(received.size(), kSize);
    EXPECT_TRUE(received == written) << "the bytes arrived changed or out of order";
    EXPECT_TRUE(peer.Read(1).empty());
  }
}

// In-place writes from two threads racing a cancel while the peer reads nothing (the connection takes
// the first writes whole, then part of one, then nothing): every write completes exactly once, those cut
// by the cancel with the cancel's error, and the task ends cancelled.
TEST(TlsStreamConcurrency, InPlaceWritesRacingACancelEachCompleteOnce) {
  for (int round = 0; round < 8; ++round) {
    TlsPeer peer;
    Client client;
    ASSERT_NO_FATAL_FAILURE(OpenServed(peer, client));
    constexpr int kThreads = 2;
    constexpr int kEach = 40;
    std::vector<std::atomic<int>> calls(kThreads * kEach);
    std::atomic<int> wrongError{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          client.task->writeDataCompletingInPlace(std::vector<std::uint8_t>(64 * 1024, 5), 0,
                                                  [&, index = t * kEach + i](std::optional<Error> e) {
                                                    if (e && !e->Is(ErrorDomain::url, kUrlCancelled))
                                                      wrongError.fetch_add(1);
                                                    calls[static_cast<std::size_t>(index)].fetch_add(1);
                                                  });
        }
      });
    }
    // Cancels once the connection took a little more each round.
    const std::uint64_t threshold = static_cast<std::uint64_t>(round) * 192 * 1024;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (client.task->countOfBytesSent() < threshold && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
    client.task->cancel();
    for (auto& writer : writers) writer.join();
    const auto completed = client.delegate->completed.Await();
    ASSERT_TRUE(completed.has_value());
    ASSERT_TRUE(completed->has_value());
    EXPECT_TRUE((*completed)->Is(ErrorDomain::url, kUrlCancelled)) << Describe(**completed);
    client.session->delegateQueue()->Sync([] {});  // failures still on their way
    int missing = 0;
    int twice = 0;
    for (const auto& count : calls) {
      missing += count.load() == 0 ? 1 : 0;
      twice += count.load() > 1 ? 1 : 0;
    }
    EXPECT_EQ(missing, 0) << "round " << round;
    EXPECT_EQ(twice, 0) << "round " << round;
    EXPECT_EQ(wrongError.load(), 0) << "round " << round;
  }
}

// A peer that reset the connection: the in-place write that meets it fails with the reset or a broken
// pipe, reported like any write error (no SIGPIPE is left pending for this thread), and the I/O thread
// ends the task with that error.
TEST(TlsStreamConcurrency, AnInPlaceWriteOnAConnectionThePeerResetFailsWithoutASignal) {
  TlsPeer peer;
  Client client;
  ASSERT_NO_FATAL_FAILURE(OpenServed(peer, client));
  peer.Reset();

  // The first writes may still go out before the reset arrives.
  std::optional<Error> failure;
  for (int i = 0; i < 1000 && !failure; ++i) {
    Once<std::optional<Error>> write;
    client.task->writeDataCompletingInPlace(std::vector<std::uint8_t>(1024, 1), 0,
                                            [&](std::optional<Error> e) { write.Set(e); });
    const auto got = write.Await();
    ASSERT_TRUE(got.has_value());
    failure = *got;
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(failure->Is(ErrorDomain::posix, kPosixConnectionReset) ||
              failure->Is(ErrorDomain::posix, kPosixBrokenPipe))
      << Describe(*failure);
  sigset_t pending;
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  EXPECT_EQ(client.delegate->completed.Await(), std::optional<std::optional<Error>>(failure));
}

}  // namespace
