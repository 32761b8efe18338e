// The file information actor is a queued receiver: the bus's workers deliver requests to it at once.
// Each request is queued for the actor's worker under the queue's lock and answered once, with the file
// it names.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Source/Engine/FileInfo/FileInfoActor.h"
#include "Tests/Source/Core/Events/FieldEvent.h"
#include "Tests/Source/Core/Events/RecordingBus.h"
#include "Tests/Source/Core/Files/TempDir.h"
#include "Tests/Source/Engine/FileInfo/ActorUnderTest.h"
#include "Tests/Support/DeliverTogether.h"

namespace {

using Actors::FileInfoActor;
using Bus = EventsTest::RecordingBus;
using F = FileInfoActor::Fields;

// One request's event with the values it points at.
struct Request {
  explicit Request(const std::string& path) : name(path.begin(), path.end()) {
    text = UNICODE_STRING{static_cast<std::uint16_t>(name.size() * 2), static_cast<std::uint16_t>(name.size() * 2),
                          name.data()};
    event = new EventsTest::FieldEvent(0x120000E2);
    event->Put(F::kTargetFileName, &text)
        .Put(F::kContextTimeStamp, &time)
        .Put(F::kContextProcessId, &pid)
        .Put(F::kContextThreadId, &tid);
  }
  ~Request() { event->Release(); }
  std::u16string name;
  UNICODE_STRING text{};
  std::int64_t time = 133000000000000000;
  std::uint64_t pid = 77;
  std::uint64_t tid = 78;
  EventsTest::FieldEvent* event;
};

TEST(FileInfoDeliveryConcurrency, RequestsDeliveredTogetherAreEachAnsweredOnceWithTheirFile) {
  TempDir dir;
  Bus bus;
  constexpr std::size_t kRounds = 25;
  std::vector<std::unique_ptr<Request>> requests;
  for (std::size_t thread = 0; thread < TestSupport::kDeliveringThreads; ++thread) {
    for (std::size_t round = 0; round < kRounds; ++round) {
      // Sizes tell the files apart.
      const std::size_t size = 1 + thread * kRounds + round;
      requests.push_back(std::make_unique<Request>(
          dir.Write("requested-file-" + std::to_string(thread) + "-" + std::to_string(round), std::string(size, 'f'))));
    }
  }
  FileInfoActor* actor = FileInfoTest::NewActor(&bus);
  ASSERT_EQ(actor->Initialize(), STATUS_SUCCESS);

  TestSupport::DeliverTogether(kRounds, [&](std::size_t thread, std::size_t round) {
    _EVENTBUS_CONTEXT context{&bus, nullptr};
    EXPECT_EQ(actor->ProcessEvent(&context, requests[thread * kRounds + round]->event, 0), STATUS_SUCCESS);
  });

  const auto thrown = bus.WaitForThrown(requests.size(), TestSupport::kHangBound);
  ASSERT_EQ(thrown.size(), requests.size()) << "not every request was answered by the hang bound";
  std::map<std::u16string, std::uint64_t> answered;
  for (IEvent* answer : thrown) {
    if (answer->GetEventType() != FileInfoActor::kFileInfoType) {
      const auto* status = Bus::Field<std::uint32_t>(answer, F::kStatus);
      ADD_FAILURE() << "an error answer, status " << std::hex << (status != nullptr ? *status : 0);
      continue;
    }
    EXPECT_TRUE(
        answered.emplace(Bus::Text(answer, F::kTargetFileName), *Bus::Field<std::uint64_t>(answer, F::kSize)).second)
        << "answered twice";
  }
  for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(answered[requests[i]->name], i + 1);
  actor->Release();
  bus.Clear();
}

}  // namespace
