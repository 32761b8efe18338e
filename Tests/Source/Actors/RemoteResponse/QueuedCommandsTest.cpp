// The queue of scripts and exec commands: its bounds in commands and in bytes, the answer and the count
// of what they refuse, the stop that settles the queue and the running command before it returns, and
// starts and stops that pair up across a reload.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "Source/Core/Statistics/LossCounter.h"
#include "Source/Events/ObjectLayer/QVPackagedEvent.h"
#include "Tests/Source/Actors/RemoteResponse/ActorFixture.h"
#include "Tests/Source/Actors/RemoteResponse/TaskSupport.h"
#include "Tests/Source/Core/Files/TempDir.h"

// Requests name only the fields a case is about; the others keep RequestSpec's defaults.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wmissing-designated-field-initializers"
#else
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif

namespace {

using namespace RemoteResponseTest;

class QueuedCommandsConcurrencyTest : public ActorTest {
 protected:
  void SetUp() override {
    ActorTest::SetUp();
    // A receiver on the real bus (the bus bridge) packages what it is handed and lets go of it: the
    // events are recorded as copies, so the bus's hold on each ends with its delivery, as there.
    bus_.onThrow = [this](IEvent* event) {
      auto thrown = QVEventFactory::wrapEvent(event);
      event->Release();
      auto packaged = QVPackagedEvent::initWithEvent(thrown);
      ASSERT_NE(packaged, nullptr);
      auto copy = QVPackagedEvent::initWithBytes(packaged->data(handle_), handle_);
      ASSERT_NE(copy, nullptr);
      auto typed = QVEventFactory::wrapEvent(copy->coreEvent());
      std::lock_guard guard(lock_);
      thrown_.push_back(std::move(typed));
      changed_.notify_all();
    };
  }

  // Runs a command that waits on a FIFO until released, so every command sent after it waits in the
  // queue. `prefix` runs first (a trap, say).
  void HoldTheQueue(const std::string& prefix = "") {
    fifo_ = dir_ / "go";
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    Send({.code = 1, .script = prefix + "print holding; read -r line < $1", .args = {fifo_}, .name = "holding"});
    ASSERT_TRUE(WaitForOutput("holding"));
  }
  void ReleaseTheQueue() { std::ofstream(fifo_) << "\n"; }

  static std::uint64_t Refused() {
    for (const auto& row : Statistics::LossRows()) {
      if (row.row == "Remote Commands Refused") return row.count;
    }
    ADD_FAILURE() << "no statistics row for refused commands";
    return 0;
  }

  // The responses of each command, by command name.
  std::map<std::string, std::vector<Response>> ResponsesByName() {
    std::map<std::string, std::vector<Response>> byName;
    for (const auto& response : Responses()) byName[response->commandName().value_or("")].push_back(response);
    return byName;
  }
  std::size_t Acknowledgments() {
    std::size_t count = 0;
    for (const auto& event : Thrown()) {
      if (std::dynamic_pointer_cast<QVEventRemoteCommandAcknowledgmentMacV1>(event) != nullptr) ++count;
    }
    return count;
  }

  // Stops the actor; a stop that does not return within the hang bound fails the run (its thread could
  // not be left behind safely).
  void StopWithinHangBound() {
    std::atomic<bool> returned{false};
    std::thread stopping([&] {
      EXPECT_TRUE(actor_->stop());
      returned = true;
    });
    if (!Eventually([&] { return returned.load(); })) {
      std::fprintf(stderr, "FAILURE: the actor's stop did not return within the hang bound\n");
      std::abort();
    }
    stopping.join();
  }

  TempDir dir_;
  std::string fifo_;
};

// One answer, final, error 3 with `text`: a command that was not run.
void ExpectNotRun(const std::vector<Response>& responses, const char* text) {
  ASSERT_EQ(responses.size(), 1u) << "answered once";
  EXPECT_EQ(responses[0]->commandSequenceNumber()->value(), 1u);
  EXPECT_EQ(responses[0]->commandSequenceTotal()->value(), 1u);
  EXPECT_EQ(responses[0]->commandStdErr(), text);
  ASSERT_NE(responses[0]->cloudErrorCode(), nullptr);
  EXPECT_EQ(responses[0]->cloudErrorCode()->value(), RemoteResponseActor::kExecutionErrorCode);
  EXPECT_EQ(responses[0]->errorText(), RemoteResponseActor::kExecutionErrorText);
}

TEST_F(QueuedCommandsConcurrencyTest, CommandsPastABoundOfTheQueueAreAnsweredAsNotRunAndCounted) {
  const std::size_t large = 16000;  // a text field holds at most 16,383 UTF-16 units
  const std::size_t largeBytes =
      PendingCommands::BytesOf(*Request({.script = "print -r -- c\n#" + std::string(large, 'x'), .name = "c-0"}));
  struct Case {
    const char* bound;
    std::size_t maxCommands;
    std::size_t maxBytes;
    std::size_t padding;  // bytes of a comment in each script
    std::size_t sent;
    std::size_t queued;
  };
  const Case cases[] = {
      {"commands", 3, std::size_t{1} << 30, 16, 7, 3},
      {"bytes", 100, 2 * largeBytes + largeBytes / 2, large, 5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    auto settings = FastSettings();
    settings.maxQueuedCommands = c.maxCommands;
    settings.maxQueuedBytes = c.maxBytes;
    MakeActor(settings);
    Forget();
    std::filesystem::remove(dir_ / "go");
    HoldTheQueue();
    const std::uint64_t refusedBefore = Refused();
    for (std::size_t i = 0; i < c.sent; ++i) {
      const std::string name = "c-" + std::to_string(i);
      Send({.code = i % 2 == 0 ? 1u : 7u,
            .script = "print -r -- " + name + "\n#" + std::string(c.padding, 'x'),
            .name = name});
    }
    EXPECT_EQ(actor_->queuedCommands(), c.queued);
    EXPECT_EQ(Refused() - refusedBefore, c.sent - c.queued);
    EXPECT_EQ(Acknowledgments(), c.sent + 1) << "every command acknowledged";
    // The refused ones were answered on the calling thread, at once.
    auto byName = ResponsesByName();
    for (std::size_t i = c.queued; i < c.sent; ++i) {
      SCOPED_TRACE(i);
      ExpectNotRun(byName["c-" + std::to_string(i)], RemoteResponseActor::kRefusedText);
    }
    // The queued ones run once the queue moves on.
    ReleaseTheQueue();
    WaitForFinalResponses(1 + c.sent);
    byName = ResponsesByName();
    for (std::size_t i = 0; i < c.queued; ++i) {
      const std::string name = "c-" + std::to_string(i);
      EXPECT_EQ(JoinedOutput(byName[name]), name + "\n");
      EXPECT_EQ(byName[name].back()->cloudErrorCode(), nullptr);
    }
    actor_->waitForQueuedCommands();
  }
}

TEST_F(QueuedCommandsConcurrencyTest,
       AStopOnARetiringBusAnswersThousandsOfQueuedCommandsAndTheRunningOneBeforeItReturns) {
  // The running command ignores SIGTERM, and the grace before SIGKILL is longer than the hang bound:
  // only a stop that ends it at once lets the stop return with its last answer.
  auto settings = FastSettings();
  settings.maxQueuedCommands = 5000;
  settings.maxQueuedBytes = std::size_t{1} << 30;
  settings.graceTicks = Platform::TicksFromSeconds(600);
  settings.idleLimit = 1000000;  // silence while the queue fills is no reason to end it
  settings.stopWaitTicks = Platform::TicksFromSeconds(600);
  MakeActor(settings);
  HoldTheQueue("trap '' TERM; ");
  constexpr int kQueued = 3000;
  const std::filesystem::path markers = dir_ / "markers";
  std::filesystem::create_directory(markers);
  for (int i = 0; i < kQueued; ++i) {
    Send({.code = 1, .script = "touch $1", .args = {markers / std::to_string(i)}, .name = "q-" + std::to_string(i)});
  }
  EXPECT_EQ(actor_->queuedCommands(), static_cast<std::size_t>(kQueued));
  // The stop of a bus begins by retiring it: from then on no look-up hands it out, and the answers can
  // only be built on the bus each request came with.
  TypedTest::testBus = nullptr;
  StopWithinHangBound();

  // Everything was answered before the stop returned.
  auto byName = ResponsesByName();
  for (int i = 0; i < kQueued; ++i) {
    SCOPED_TRACE(i);
    ExpectNotRun(byName["q-" + std::to_string(i)], RemoteResponseActor::kStoppedText);
  }
  const auto& holding = byName["holding"];
  ASSERT_FALSE(holding.empty());
  EXPECT_NE(holding.back()->commandSequenceTotal()->value(), 0u) << "the running command's final response";
  EXPECT_EQ(JoinedOutput(holding), "holding\n");
  EXPECT_EQ(actor_->queuedCommands(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(markers)) << "a queued command ran";
}

TEST_F(QueuedCommandsConcurrencyTest, StartsAndStopsPairUpSoAReloadLeavesTheActorRunningCommands) {
  // A reload: the new bus starts the actor before the retired bus stops it.
  EXPECT_TRUE(actor_->start());
  EXPECT_TRUE(actor_->stop());
  EXPECT_TRUE(actor_->started());
  Send({.code = 1, .script = "print again", .name = "again"});
  EXPECT_EQ(JoinedOutput(WaitForFinalResponses()), "again\n");
  // The stop of the last start stops it: a command that comes now is answered at once as not run.
  EXPECT_TRUE(actor_->stop());
  EXPECT_FALSE(actor_->started());
  Forget();
  Send({.code = 1, .script = "print late", .name = "late"});
  ExpectNotRun(ResponsesByName()["late"], RemoteResponseActor::kStoppedText);
}

}  // namespace
