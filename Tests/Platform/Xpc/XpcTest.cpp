#include "Platform/Xpc/Xpc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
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
  EXPECT_EQ(delegate_.tokens[0].startTime, Platform::CodeSigning::ProcessStartTime(::getpid()));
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

// Several clients at once, each on its own connection and thread, while the listener accepts more.
TEST(XpcConcurrency, ClientsOnTheirOwnConnectionsGetTheirOwnAnswers) {
  TemporaryRoot root;
  Delegate delegate;
  auto listener = Listener::initWithMachServiceName(kService);
  listener->setDelegate(&delegate);
  ASSERT_TRUE(listener->resume());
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
