// The reader's waits for room against a kernel side that goes away: a reader that waits for the memory
// queue to drain while queue 1 stands full must still notice that the kernel's connection died, or the
// bridge never maps the new pair and nothing moves either way again.

#include <gtest/gtest.h>

#include "Platform/KernelClient/DataQueue.h"
#include "Source/Core/EventBus/EventBus.h"
#include "Tests/Source/Actors/Bridge/BridgeCoreFixture.h"

namespace BridgeTest {
namespace {

using Platform::KernelSim::BusBridgePeer;

class BridgeBackPressureConcurrency : public BridgeCore {};

// Queue 1 stands full, so the reader waits at the memory queue's mark; then the kernel side goes and
// comes back with a new pair of queues (the old queue 1 is never read again). The bridge must map the
// new pair: a request the kernel sends afterwards reaches its actor, and what waited reaches the kernel.
TEST_F(BridgeBackPressureConcurrency, AReaderWaitingForTheMemoryQueueNoticesTheKernelSideGoneAndBridgesAgain) {
  StartCore();
  constexpr std::size_t kBound = 64;
  bridge_->setEventQueueLimits(kBound, 1u << 20);
  FillQueueToKernel();
  for (std::uint64_t i = 0; i < 200; ++i) ASSERT_EQ(peer_->Inject(Event(kFileInfo, 7000 + i)), kIOReturnSuccess);
  ASSERT_TRUE(TestSupport::Eventually([&] {
    return bridge_->eventQueueSize() >= kBound / 4 &&
           IODataQueuePeek(agent_->QueueMemory(BusBridgePeer::kToUserspace)) != nullptr;
  })) << "the reader never stopped at the memory queue's mark";

  // The connection goes (its ports die), and the kernel side comes back with new, empty queues.
  const std::uint64_t mapsBefore = agent_->MapRequests(BusBridgePeer::kToUserspace);
  Unpublish();
  ASSERT_TRUE(agent_->SetQueueSize(BusBridgePeer::kToKernel, Platform::KernelSim::MorvekAgent::kDefaultQueueSize));
  ASSERT_TRUE(agent_->SetQueueSize(BusBridgePeer::kToUserspace, Platform::KernelSim::MorvekAgent::kDefaultQueueSize));
  ASSERT_TRUE(Publish());

  ASSERT_TRUE(agent_->WaitForMapRequests(BusBridgePeer::kToUserspace, mapsBefore + 1, kWaitMs))
      << "the reader, waiting for the memory queue, never mapped the kernel's new queues";
  const Bytes request = Event(kFileInfoRequest, 4242);
  ASSERT_EQ(peer_->InjectWaiting(request, kWaitMs), kIOReturnSuccess);
  EXPECT_EQ(record_.WaitFor(kFileInfoRequest, 1).size(), 1u) << "a request sent after the kernel came back was lost";
  EXPECT_FALSE(peer_->CollectAtLeast(1, kWaitMs).empty()) << "nothing that waited reached the kernel's new queue 1";
}

}  // namespace
}  // namespace BridgeTest
