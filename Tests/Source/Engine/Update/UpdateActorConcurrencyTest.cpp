// The update actor is a queued receiver: the bus's workers deliver download completions to it at once.
// The pending manifest is the actor's state: completions served together, repeated ones among them,
// must finish the update exactly once, when the last file has arrived.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "NtCompat/UnicodeString.h"
#include "Source/Core/Files/QvPaths.h"
#include "Source/Engine/Update/UpdateActor.h"
#include "Tests/Source/Core/Events/FieldEvent.h"
#include "Tests/Source/Core/Events/RecordingBus.h"
#include "Tests/Source/Engine/Update/ControlToolStandIn.h"
#include "Tests/Source/Engine/Update/ManifestBuilder.h"
#include "Tests/Support/DeliverTogether.h"

namespace Actors {
namespace {

using Bus = EventsTest::RecordingBus;
using Update::Testing::BuildManifest;
using Update::Testing::RecordSpec;

TEST(UpdateActorConcurrency, CompletionsDeliveredTogetherFinishTheUpdateOnce) {
  Update::Testing::ControlToolStandIn tool;
  IComponent* component = nullptr;
  ASSERT_EQ(UpdateActor::CreateInstance(nullptr, &component), STATUS_SUCCESS);
  auto* actor = static_cast<UpdateActor*>(component);
  Bus bus;

  // Seven content files and the package, each with a completion event of its own.
  constexpr std::size_t kFiles = 8;
  std::vector<RecordSpec> records(kFiles);
  std::vector<std::u16string> names;
  for (std::size_t i = 0; i < kFiles; ++i) {
    if (i + 1 < kFiles) {
      records[i].completionEventId = 0x10000120 + static_cast<std::uint32_t>(i);
      records[i].target = "content-file-number-" + std::to_string(i) + ".bin";
    } else {
      records[i].target = "Qv_123.pkgenc";
    }
    names.emplace_back(records[i].target.begin(), records[i].target.end());
  }
  const auto manifest = BuildManifest(2, records);
  std::ofstream(QvBaseDirectory() + "manifest.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(manifest.data()), static_cast<std::streamsize>(manifest.size()));
  std::u16string manifestName = u"manifest.bin";
  UNICODE_STRING manifestText{24, 24, manifestName.data()};
  std::uint32_t success = 0;
  EventsTest::FieldEvent downloaded(0x100000B8);
  downloaded.Put(UpdateActor::kStatusField, &success).Put(UpdateActor::kTargetFileNameField, &manifestText);
  _EVENTBUS_CONTEXT context{&bus, nullptr};
  ASSERT_EQ(actor->ProcessEvent(&context, &downloaded, 0), STATUS_SUCCESS);
  const auto requests = bus.Thrown();
  ASSERT_EQ(requests.size(), kFiles);
  std::vector<std::uint32_t> cookies;
  for (IEvent* request : requests) cookies.push_back(*Bus::Field<std::uint32_t>(request, UpdateActor::kIdField));

  // Every worker delivers every completion, each starting at another file.
  TestSupport::DeliverTogether(kFiles, [&](std::size_t thread, std::size_t round) {
    const std::size_t file = (round + 2 * thread) % kFiles;
    std::u16string name = names[file];
    UNICODE_STRING text{static_cast<std::uint16_t>(name.size() * 2), static_cast<std::uint16_t>(name.size() * 2),
                        name.data()};
    std::uint32_t status = 0;
    std::uint32_t cookie = cookies[file];
    EventsTest::FieldEvent completion(records[file].completionEventId);
    completion.Put(UpdateActor::kStatusField, &status)
        .Put(UpdateActor::kTargetFileNameField, &text)
        .Put(UpdateActor::kIdField, &cookie);
    _EVENTBUS_CONTEXT delivering{&bus, nullptr};
    // A completion after the update finished finds nothing pending; the bus does not look at the status.
    (void)actor->ProcessEvent(&delivering, &completion, 0);
  });

  ASSERT_TRUE(actor->updateRunner()->WaitUntilIdle(std::chrono::minutes(2))) << "the update never ended";
  EXPECT_EQ(tool.Calls(), "apply-update 123\n") << "the update runs once";
  bus.Clear();
  component->Release();
}

}  // namespace
}  // namespace Actors
