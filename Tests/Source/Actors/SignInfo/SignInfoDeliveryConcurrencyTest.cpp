// The code-signing information actor is a queued receiver: the bus's workers deliver requests to its
// adapter at once. Each request is queued for the actor's worker and answered once, with the digest and
// the name of the file it names.

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "Events/Typed/EventClasses.h"
#include "Source/Actors/SignInfo/SignInfoActor.h"
#include "Source/Events/ObjectLayer/SwiftComponent.h"
#include "Tests/Platform/CodeSigning/SigningFixture.h"
#include "Tests/Source/Actors/SignInfo/FileDigest.h"
#include "Tests/Source/EventSources/ThrownEvents.h"
#include "Tests/Support/DeliverTogether.h"

namespace {

using SigningTest::Identity;
using SigningTest::SigningRoot;

class SignInfoDeliveryConcurrency : public EventSourcesTest::ThrownEventsFixture {
 protected:
  SigningRoot root_;
};

TEST_F(SignInfoDeliveryConcurrency, RequestsDeliveredTogetherAreEachAnsweredOnceWithTheirFile) {
  // Fewer requests than the worker's queue holds, so none is turned away.
  constexpr std::size_t kRounds = 12;
  static_assert(TestSupport::kDeliveringThreads * kRounds <= SignInfoActor::kQueueCapacity);
  std::vector<std::string> paths;
  for (std::size_t thread = 0; thread < TestSupport::kDeliveringThreads; ++thread) {
    for (std::size_t round = 0; round < kRounds; ++round) {
      const std::string path = root_.path() + "/signed-program-" + std::to_string(thread) + "-" + std::to_string(round);
      std::ofstream(path, std::ios::binary) << std::string(100 + thread * kRounds + round, 'p');
      SigningRoot::Sign(path, round % 2 == 0 ? Identity::kMaker : Identity::kUnsigned, false);
      paths.push_back(path);
    }
  }
  auto* adapter = new SwiftComponent::EventReceiver<SignInfoActor>(nullptr);
  ASSERT_EQ(adapter->Initialize(), STATUS_SUCCESS);

  TestSupport::DeliverTogether(kRounds, [&](std::size_t thread, std::size_t round) {
    auto request = QVEventSignInfoRequestMac::initWithImageFileName(
        {.imageFileName = paths[thread * kRounds + round], .universalFields = std::make_shared<QVUniversalFields>()});
    ASSERT_NE(request, nullptr);
    _EVENTBUS_CONTEXT context{&bus_, nullptr};
    EXPECT_EQ(adapter->ProcessEvent(&context, request->event(), 0), STATUS_SUCCESS);
  });

  const auto thrown = WaitForThrown(paths.size(), TestSupport::kHangBound);
  ASSERT_EQ(thrown.size(), paths.size()) << "not every request was answered by the hang bound";
  std::map<std::string, std::optional<std::vector<std::uint8_t>>> answered;
  for (const auto& event : thrown) {
    ASSERT_EQ(event->eventId(), QVEventSignInfoMacV5::kEventId) << event->eventClass().name;
    const auto& answer = static_cast<const QVEventSignInfoMacV5&>(*event);
    EXPECT_TRUE(answered.emplace(answer.imageFileName().value_or(""), answer.sHA256HashData()).second)
        << "answered twice";
  }
  for (const std::string& path : paths) EXPECT_EQ(answered[path], Sha256Of(path)) << path;
  adapter->Release();
}

}  // namespace
