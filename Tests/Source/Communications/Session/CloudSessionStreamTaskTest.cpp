// One cloud connection against the loopback test cloud and the kernel simulator (for the containment
// exemption): creation, the connect handshake and its failures, the back-off and the exemption's life.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "Source/Communications/CloudContext/CloudContext.h"
#include "Source/Communications/Protocol/CloudProtoMessages.h"
#include "Source/Communications/Session/CloudSessionStreamTask.h"
#include "Source/Communications/Statistics/CloudCommunicationStatistics.h"
#include "Source/Morvekd/AgentInfo/AgentInfo.h"
#include "Tests/Platform/KernelClient/SimFixture.h"
#include "Tests/Platform/Tls/TlsTestSupport.h"
#include "Tests/Source/Communications/CloudTestSupport.h"
#include "Tests/Support/ProcessManualClock.h"

namespace {

using namespace Communications;
using CloudTesting::CommsRecord;
using State = CloudContext::State;

class CloudSessionConcurrency : public CloudTesting::CloudFixture {
 protected:
  // A context whose configuration names the cloud's port.
  std::shared_ptr<CloudContext> ContextFor(const TestCloud::Server& cloud) {
    auto context = std::make_shared<CloudContext>(CloudCommunicationStatistics::init());
    records_.push_back(std::make_unique<CommsRecord>(cloud.port()));
    context->setConfig(records_.back()->Configuration());
    return context;
  }
  std::shared_ptr<CloudSessionStreamTask> Task(const std::shared_ptr<CloudContext>& context) {
    auto task = CloudSessionStreamTask::init(context, events_);
    EXPECT_NE(task, nullptr);
    return task;
  }

  std::vector<std::unique_ptr<CommsRecord>> records_;
  std::shared_ptr<CloudTesting::RecordingSessionEvents> events_ =
      std::make_shared<CloudTesting::RecordingSessionEvents>();
};

UuidBytes Uuid(std::uint8_t fill) {
  UuidBytes uuid;
  uuid.fill(fill);
  return uuid;
}

TEST(CloudSessionBackOff, GrowsByFiveUpToTwenty) {
  std::vector<std::int64_t> delays;
  std::int64_t delay = 0;
  for (int i = 0; i < 5; ++i) delays.push_back(delay = NextBackOffDelay(delay));
  EXPECT_EQ(delays, (std::vector<std::int64_t>{5, 10, 15, 20, 20}));
  EXPECT_EQ(NextBackOffDelay(17), 22);  // below 20 it grows by 5, even past 20
  EXPECT_EQ(NextBackOffDelay(45), 20);
}

TEST_F(CloudSessionConcurrency, NoConfigurationMeansNoTask) {
  CloudTesting::CapturedLog log;
  auto context = std::make_shared<CloudContext>(CloudCommunicationStatistics::init());
  context->state = State::connected;
  EXPECT_EQ(CloudSessionStreamTask::init(context, events_), nullptr);
  EXPECT_EQ(context->state.load(), State::disconnected);
  EXPECT_TRUE(log.Contains("Config is nil in cloud context"));
}

TEST_F(CloudSessionConcurrency, ConnectSendsTheIdentityAndReturnsTheCloudsAgentID) {
  for (std::uint8_t type : {1, 2}) {
    SCOPED_TRACE(static_cast<int>(type));
    TestCloud::Script script;
    script.establishedType = type;
    script.agentID = Uuid(0xA0 + type);
    auto cloud = TlsTesting::StartCloud(script);
    auto context = ContextFor(*cloud);
    context->delay = 15;
    auto task = Task(context);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(context->state.load(), State::disconnected);

    auto connected = task->connect();
    ASSERT_TRUE(connected.has_value()) << Describe(connected.error());
    EXPECT_EQ(*connected, Uuid(0xA0 + type));  // whatever the type says
    EXPECT_EQ(context->state.load(), State::connected);
    EXPECT_EQ(context->delay.load(), 0);
    EXPECT_TRUE(task->isValid());
    EXPECT_EQ(events_->Connects(), static_cast<std::size_t>(type));  // one per session

    const auto connects = cloud->connectMessages();
    ASSERT_EQ(connects.size(), 1u);
    AgentInfo& agent = AgentInfo::shared();
    EXPECT_EQ(connects[0].hardwareID, agent.hardwareID());
    EXPECT_EQ(connects[0].bootID, agent.bootID());
    EXPECT_EQ(connects[0].agentID, agent.agentID());

    task->invalidateAndCancel();
    EXPECT_EQ(context->state.load(), State::disconnected);
    EXPECT_EQ(context->delay.load(), 5);
  }
}

TEST_F(CloudSessionConcurrency, AHandshakeWithoutEstablishedFailsAndBacksOff) {
  using Reply = TestCloud::Script::Reply;
  // The reply is awaited twice the write time-out. That time-out also bounds the connection's set-up
  // before the connect message goes out, which a loaded machine may stretch past a second: the answer
  // that comes at once gets time to spare, and the silent cloud two seconds.
  struct Row {
    const char* name;
    Reply reply;
    double writeTimeout;
    std::chrono::seconds atLeast;
    const char* logged;
  } rows[] = {
      {"an acknowledgement instead", Reply::eventAck, 30, std::chrono::seconds(0),
       "Failed to receive established event"},
      {"no answer at all", Reply::silent, 2, std::chrono::seconds(4), nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CloudTesting::CapturedLog log;
    TestCloud::Script script;
    script.reply = row.reply;
    script.connectionLimit = std::chrono::seconds(20);
    auto cloud = TlsTesting::StartCloud(script);
    auto context = ContextFor(*cloud);
    auto task = Task(context);
    task->setWriteTimeout(row.writeTimeout);
    const auto began = std::chrono::steady_clock::now();
    auto connected = task->connect();
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(connected.has_value());
    EXPECT_EQ(connected.error(), CloudSessionError(CloudSessionStreamTaskError::failedToConnect()));
    EXPECT_GE(took, row.atLeast);
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_EQ(context->state.load(), State::disconnected);
    EXPECT_EQ(context->delay.load(), 5);
    if (row.logged != nullptr) EXPECT_TRUE(log.Contains(row.logged));
    // The component ends a failed task, which applies the rule once more; a receive still under way
    // completes after its caller stopped waiting.
    task->invalidateAndCancel();
    EXPECT_EQ(context->delay.load(), 10);
    task.reset();
    EXPECT_TRUE(cloud->WaitUntil([](const TestCloud::Counters& c) { return c.closed == 1; }, std::chrono::seconds(20)));
  }
}

TEST_F(CloudSessionConcurrency, AWriteThatCannotFinishTimesOut) {
  // The write time-out runs on the manual clock: a send that has not finished after a while (real time)
  // is given its whole time-out at once, and must then end with a time-out.
  Platform::ManualClock& clock = Testing::ProcessManualClock();
  Platform::ScopedCurrentClock useClock(clock);
  // The cloud reads the connect message and nothing after it: the connection fills up.
  TestCloud::Script script;
  script.reply = TestCloud::Script::Reply::silent;
  script.connectionLimit = std::chrono::minutes(5);
  auto cloud = TlsTesting::StartCloud(script);
  auto context = ContextFor(*cloud);
  auto task = Task(context);
  // The connect waits for an answer that never comes; it ends with the task.
  auto connecting = std::async(std::launch::async, [&] { return task->connect(); });
  const bool connectRead =
      cloud->WaitUntil([](const TestCloud::Counters& c) { return c.connectMessages == 1; }, std::chrono::minutes(2));
  if (!connectRead) task->invalidateAndCancel();
  ASSERT_TRUE(connectRead) << "the connect message never arrived";

  CloudProtoEvent event;
  event.eventData.assign(60000, 0x42);
  std::expected<void, CloudSessionError> sent;
  int sends = 0;
  bool advanced = false;
  while (sent && sends < 2000) {
    ++event.txID;
    auto sending = std::async(std::launch::async, [&] { return task->send(event); });
    if (sending.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      ASSERT_TRUE(clock.WaitForDeadlineFor(clock.ContinuousTicks() + Platform::TicksFromSeconds(60), 20000));
      clock.Advance(Platform::TicksFromSeconds(60));
      advanced = true;
      if (sending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) task->invalidateAndCancel();
    }
    sent = sending.get();
    ++sends;
  }
  task->invalidateAndCancel();
  EXPECT_FALSE(connecting.get().has_value());
  ASSERT_FALSE(sent.has_value()) << "the connection never filled";
  EXPECT_TRUE(advanced);
  EXPECT_TRUE(IsTimeout(sent.error())) << Describe(sent.error());
  EXPECT_EQ(cloud->counters().events, 0u);
}

TEST_F(CloudSessionConcurrency, TheOtherLeafGivesNoSession) {
  TestCloud::Script script;
  script.leaf = TestCloud::Script::Leaf::other;
  auto cloud = TlsTesting::StartCloud(script);
  auto context = ContextFor(*cloud);
  auto task = Task(context);
  auto connected = task->connect();
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(events_->Connects(), 0u);
  EXPECT_EQ(cloud->counters().connectMessages, 0u);
  EXPECT_EQ(context->state.load(), State::disconnected);
  EXPECT_TRUE(task->taskError().has_value());
}

TEST_F(CloudSessionConcurrency, TheContainmentExemptionLastsUntilTheFirstSuccessfulWrite) {
  auto cloud = TlsTesting::StartCloud();
  auto context = ContextFor(*cloud);
  auto task = Task(context);
  const Platform::KernelSim::MorvekAgent::PortRule rule{true, 2, cloud->port()};
  EXPECT_TRUE(task->holdsContainmentExemption());
  EXPECT_TRUE(agent_->DNSAllowed());
  EXPECT_TRUE(agent_->AllowedPorts().contains(rule));

  ASSERT_TRUE(task->connect().has_value());  // the connect message is the first write
  EXPECT_FALSE(task->holdsContainmentExemption());
  EXPECT_FALSE(agent_->DNSAllowed());
  EXPECT_FALSE(agent_->AllowedPorts().contains(rule));

  agent_->ClearCalls();
  CloudProtoEvent event;
  event.txID = 1;
  ASSERT_TRUE(task->send(event).has_value());
  EXPECT_TRUE(agent_->Calls().empty());  // no new exemption
  task->invalidateAndCancel();
}

// sendAll writes a batch as one write: the cloud gets every message, whole and in order.
TEST_F(CloudSessionConcurrency, SendAllWritesTheBatchInOrderAsOneWrite) {
  auto cloud = TlsTesting::StartCloud();
  auto context = ContextFor(*cloud);
  auto task = Task(context);
  ASSERT_TRUE(task->connect().has_value());
  std::vector<CloudProtoEvent> events(3);
  std::vector<const CloudProtoMessage*> batch;
  std::uint64_t bytes = 0;
  for (std::uint64_t i = 0; i < events.size(); ++i) {
    events[i].txID = 10 + i;
    events[i].eventData.assign(i * 7, static_cast<std::uint8_t>(i));
    bytes += events[i].allNetworkData().size();
    batch.push_back(&events[i]);
  }
  const CloudSession::SendAllResult result = task->sendAll(batch);
  EXPECT_EQ(result.written, 3u);
  EXPECT_FALSE(result.error.has_value());
  ASSERT_TRUE(cloud->WaitUntil([](const TestCloud::Counters& c) { return c.events == 3; }, std::chrono::seconds(20)));
  EXPECT_EQ(cloud->receivedTxIDs(), (std::vector<std::uint64_t>{10, 11, 12}));
  EXPECT_EQ(cloud->counters().eventBytes, bytes);
  task->invalidateAndCancel();
  // A cancelled task writes nothing, and says so for the whole batch.
  const CloudSession::SendAllResult refused = task->sendAll(batch);
  EXPECT_EQ(refused.written, 0u);
  EXPECT_TRUE(refused.error.has_value());
}

}  // namespace
