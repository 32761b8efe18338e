// The remote-response actor is a queued receiver: the bus's workers deliver commands to it at once.
// Commands answered on the delivering thread and scripts queued for the actor's serial queue, mixed:
// every command is acknowledged once and ends with one final response of its own.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Tests/Source/Actors/RemoteResponse/ActorFixture.h"
#include "Tests/Support/DeliverTogether.h"

namespace RemoteResponseTest {
namespace {

using RemoteResponseDeliveryConcurrency = ActorTest;

TEST_F(RemoteResponseDeliveryConcurrency, CommandsDeliveredTogetherAreEachAcknowledgedAndAnsweredOnce) {
  constexpr std::size_t kRounds = 8;
  const auto nameOf = [](std::size_t thread, std::size_t round) {
    return "command-" + std::to_string(thread) + "-" + std::to_string(round);
  };
  // Round by round: GDD (answered on the delivering thread), a script (on the queue), a code nobody
  // knows (an error answer on the delivering thread).
  const auto codeOf = [](std::size_t round) -> std::uint32_t { return round % 3 == 0 ? 3 : round % 3 == 1 ? 1 : 99; };
  TestSupport::DeliverTogether(kRounds, [&](std::size_t thread, std::size_t round) {
    RequestSpec spec;
    spec.code = codeOf(round);
    spec.script = "echo " + nameOf(thread, round);
    spec.name = nameOf(thread, round);
    auto request = Request(spec);
    ASSERT_NE(request, nullptr);
    actor_->processEvent(request, QVFEventBus::initWithBusComponent(&bus_), 0);
  });
  actor_->waitForQueuedCommands();

  std::map<std::string, int> acknowledged, finals;
  std::map<std::string, std::string> output;
  for (const auto& event : Thrown()) {
    if (auto ack = std::dynamic_pointer_cast<QVEventRemoteCommandAcknowledgmentMacV1>(event)) {
      ++acknowledged[ack->commandName().value_or("")];
    } else if (auto response = std::dynamic_pointer_cast<QVEventRemoteCommandResponseMacV1>(event)) {
      const std::string name = response->commandName().value_or("");
      output[name] += response->commandStdOut().value_or("");
      if (response->commandSequenceTotal()->value() != 0) ++finals[name];
    }
  }
  for (std::size_t thread = 0; thread < TestSupport::kDeliveringThreads; ++thread) {
    for (std::size_t round = 0; round < kRounds; ++round) {
      const std::string name = nameOf(thread, round);
      EXPECT_EQ(acknowledged[name], 1) << name;
      EXPECT_EQ(finals[name], 1) << name;
      if (codeOf(round) == 3) EXPECT_EQ(output[name], "/") << name;
      if (codeOf(round) == 1) EXPECT_EQ(output[name], name + "\n") << name;
    }
  }
}

}  // namespace
}  // namespace RemoteResponseTest
