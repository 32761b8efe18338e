// The actor in the daemon: "Zero" creates it from the program's class table as an event source and
// receiver, starts it, routes the cloud's remote-command requests to it (through the bus bridge from
// the kernel) and its acknowledgments and responses back to the kernel.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "Events/Typed/EventClasses.h"
#include "Platform/KernelSim/BusBridgePeer.h"
#include "Source/Actors/RemoteResponse/RemoteResponseActor.h"
#include "Source/Core/EventBus/EventBus.h"
#include "Source/Events/Values/QVUniversalFields.h"
#include "Tests/Source/Actors/Bridge/BridgeCoreFixture.h"

namespace {

using BridgeTest::BridgeCore;
using BridgeTest::Bytes;
using BridgeTest::kWaitMs;

constexpr UuidBytes kCloudRequestId = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

class RemoteResponseOnZero : public BridgeCore {
 protected:
  // The packaged request, as the kernel hands it over.
  Bytes Request(std::uint32_t code, const std::string& script, const std::string& name = "zero") {
    auto universal = std::make_shared<QVUniversalFields>();
    universal->setCloudRequestId(kCloudRequestId);
    auto request = QVEventRemoteCommandRequestMacV1::initWithCommandScript({
        .commandScript = script,
        .commandName = name,
        .commandCode = QVUInt32Number::numberWithValue(code),
        .commandWorkingDirectory = "/",
        .commandSequenceNumber = QVUInt32Number::numberWithValue(1),
        .commandSequenceTotal = QVUInt32Number::numberWithValue(1),
        .commandCloudTimeStamp = QVInt64Number::numberWithValue(77),
        .commandArg1 = std::nullopt,
        .commandArg2 = std::nullopt,
        .commandArg3 = std::nullopt,
        .commandArg4 = std::nullopt,
        .commandArg5 = std::nullopt,
        .commandArg6 = std::nullopt,
        .commandArg7 = std::nullopt,
        .commandArg8 = std::nullopt,
        .commandArg9 = std::nullopt,
        .commandArg10 = std::nullopt,
        .universalFields = universal,
    });
    EXPECT_NE(request, nullptr);
    if (request == nullptr) return {};
    Bytes bytes = QVPackagedEvent::initWithEvent(request)->data(bus_);
    EXPECT_FALSE(bytes.empty());
    return bytes;
  }

  // The acknowledgment and the responses that reached the kernel's queue, once the acknowledgment and
  // every response up to the final one are there (bounded), the responses by sequence number: the bus's
  // worker threads deliver to the bridge, so events thrown one after the other may reach the kernel in
  // either order.
  struct Arrived {
    std::shared_ptr<QVEventRemoteCommandAcknowledgmentMacV1> acknowledgment;
    std::vector<std::shared_ptr<QVEventRemoteCommandResponseMacV1>> responses;
  };
  Arrived UntilFinalResponse() {
    Arrived arrived;
    std::uint32_t total = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const Bytes& entry : peer_->CollectAtLeast(1, 1000)) {
        auto typed = Typed(entry);
        if (auto acknowledgment = std::dynamic_pointer_cast<QVEventRemoteCommandAcknowledgmentMacV1>(typed)) {
          EXPECT_EQ(arrived.acknowledgment, nullptr) << "one acknowledgment";
          arrived.acknowledgment = acknowledgment;
        } else if (auto response = std::dynamic_pointer_cast<QVEventRemoteCommandResponseMacV1>(typed)) {
          arrived.responses.push_back(response);
          total = std::max(total, response->commandSequenceTotal()->value());
        }
      }
      if (total != 0 && arrived.responses.size() >= total && arrived.acknowledgment != nullptr) {
        std::ranges::sort(arrived.responses, {}, [](const auto& r) { return r->commandSequenceNumber()->value(); });
        return arrived;
      }
    }
    ADD_FAILURE() << "no final response reached the kernel";
    return arrived;
  }
};

TEST_F(RemoteResponseOnZero, ARequestFromTheKernelIsAcknowledgedAndAnsweredThroughTheBridge) {
  StartCore();
  peer_->Collect();
  ASSERT_EQ(peer_->Inject(Request(3, "")), kIOReturnSuccess);
  const auto arrived = UntilFinalResponse();
  ASSERT_NE(arrived.acknowledgment, nullptr);
  EXPECT_EQ(arrived.acknowledgment->commandName(), "zero");
  EXPECT_EQ(arrived.acknowledgment->cloudRequestId(), kCloudRequestId);
  ASSERT_EQ(arrived.responses.size(), 1u);
  const auto& response = arrived.responses[0];
  EXPECT_EQ(response->commandStdOut(), "/");
  EXPECT_EQ(response->commandSequenceNumber()->value(), 1u);
  EXPECT_EQ(response->commandCloudTimeStamp()->value(), 77);
  EXPECT_EQ(response->cloudRequestId(), kCloudRequestId);
}

TEST_F(RemoteResponseOnZero, AScriptRunsUnderTheShellAtItsPlaceUnderTheRoot) {
  // The root holds the shell where the system runs it from.
  std::filesystem::create_directories(root_ / "bin");
  std::filesystem::create_symlink("/bin/zsh", root_ / "bin/zsh");
  StartCore();
  peer_->Collect();
  ASSERT_EQ(peer_->Inject(Request(1, "print -r -- from-zero")), kIOReturnSuccess);
  const auto arrived = UntilFinalResponse();
  EXPECT_NE(arrived.acknowledgment, nullptr);
  std::string out;
  for (std::size_t i = 0; i < arrived.responses.size(); ++i) {
    EXPECT_EQ(arrived.responses[i]->commandSequenceNumber()->value(), i + 1);
    EXPECT_EQ(arrived.responses[i]->cloudErrorCode(), nullptr);
    out += arrived.responses[i]->commandStdOut().value_or("");
  }
  EXPECT_EQ(out, "from-zero\n");
}

TEST_F(RemoteResponseOnZero, LargeOutputUnderALongCommandNameReachesTheKernelWhole) {
  std::filesystem::create_directories(root_ / "bin");
  std::filesystem::create_symlink("/bin/zsh", root_ / "bin/zsh");
  StartCore();
  peer_->Collect();
  const std::string name(2000, 'n');
  ASSERT_EQ(
      peer_->Inject(Request(1, "repeat 2000 print -rn -- 0123456789; repeat 2000 print -rn -u2 -- 0123456789", name)),
      kIOReturnSuccess);
  const auto arrived = UntilFinalResponse();
  EXPECT_NE(arrived.acknowledgment, nullptr);
  std::string out, err;
  for (std::size_t i = 0; i < arrived.responses.size(); ++i) {
    EXPECT_EQ(arrived.responses[i]->commandSequenceNumber()->value(), i + 1);
    EXPECT_EQ(arrived.responses[i]->commandName(), name);
    out += arrived.responses[i]->commandStdOut().value_or("");
    err += arrived.responses[i]->commandStdErr().value_or("");
  }
  std::string expected;
  for (int i = 0; i < 2000; ++i) expected += "0123456789";
  EXPECT_EQ(out, expected);
  EXPECT_EQ(err, expected);
}

TEST_F(RemoteResponseOnZero, AStopAfterAFloodOfCommandsAnswersEveryAcknowledgedOneAtTheKernel) {
  std::filesystem::create_directories(root_ / "bin");
  std::filesystem::create_symlink("/bin/zsh", root_ / "bin/zsh");
  // The first command holds the queue until the stop, silent (so it has one response, its last) and
  // never ended for its silence here.
  auto settings = RemoteResponseActor::defaultSettings();
  settings.idleLimit = 1000000;
  RemoteResponseActor::setDefaultSettings(settings);
  struct RestoreSettings {
    ~RestoreSettings() { RemoteResponseActor::setDefaultSettings({}); }
  } restore;
  StartCore();
  const std::string fifo = root_ / "go";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  // What reaches the kernel, counted by kind, throughout (the stop included).
  std::atomic<std::uint64_t> acknowledgments{0}, responses{0};
  auto collector =
      std::make_unique<Platform::KernelSim::BusBridgeCollector>(agent_, [&](const Platform::KernelSim::Entry& entry) {
        if (BridgeTest::TypeOf(entry) == QVEventRemoteCommandAcknowledgmentMacV1::kEventId) ++acknowledgments;
        if (BridgeTest::TypeOf(entry) == QVEventRemoteCommandResponseMacV1::kEventId) ++responses;
      });
  ASSERT_EQ(peer_->Inject(Request(1, "read -r line < " + fifo, "holding")), kIOReturnSuccess);
  ASSERT_TRUE(TestSupport::Eventually([&] { return acknowledgments.load() == 1; }));

  // Thousands of commands; all but the queue's bound are answered at once as not run.
  constexpr std::uint64_t kFlood = 2000;
  std::vector<Bytes> flood;
  for (std::uint64_t i = 0; i < kFlood; ++i) flood.push_back(Request(1, "sleep 30", "c-" + std::to_string(i)));
  Platform::KernelSim::BusBridgeFeeder feeder(
      agent_, [&](std::uint64_t index) { return index < flood.size() ? std::optional(flood[index]) : std::nullopt; },
      400);
  ASSERT_TRUE(feeder.WaitUntilDone(kWaitMs));
  // Everything read from the kernel has been delivered and answered, and the answers have reached it:
  // the queue is full, and everything past it was refused.
  auto* core = dynamic_cast<EventBus::EventBus*>(bus_->busComponent());
  ASSERT_NE(core, nullptr);
  ASSERT_TRUE(TestSupport::Eventually([&] {
    return bridge_->statistics().received == kFlood + 1 && core->QueuedEntries() == 0 &&
           bridge_->eventQueueSize() == 0 && acknowledgments.load() + responses.load() == bridge_->statistics().sent;
  })) << bridge_->informationAndStatistics();
  const std::uint64_t waiting = RemoteResponseActor::Settings{}.maxQueuedCommands + 1;  // and the running one
  EXPECT_EQ(responses.load() + waiting, acknowledgments.load()) << bridge_->informationAndStatistics();
  EXPECT_GT(acknowledgments.load(), 1000u) << "thousands came in";

  std::atomic<bool> stopped{false};
  std::thread stopping([&] {
    StopTheBus();
    stopped = true;
  });
  if (!TestSupport::Eventually([&] { return stopped.load(); })) {
    std::fprintf(stderr, "FAILURE: the daemon's stop did not end within the hang bound\n");
    std::abort();
  }
  stopping.join();
  collector.reset();  // what has arrived by now is counted
  EXPECT_EQ(responses.load(), acknowledgments.load()) << "every acknowledged command has its final response";
}

}  // namespace
