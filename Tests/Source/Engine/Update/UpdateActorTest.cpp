// The update actor on a recording bus: a manifest file in the base directory turns into one download
// request per flagged record, completions carrying the cookies finish the update, and the control tool
// (a recording stand-in under a temporary root) is run with the package number.

#include "Source/Engine/Update/UpdateActor.h"

#include "NtCompat/UnicodeString.h"
#include "Platform/Root/Root.h"
#include "Source/Core/Files/QvPaths.h"
#include "Tests/Source/Core/Events/FieldEvent.h"
#include "Tests/Source/Core/Events/RecordingBus.h"
#include "Tests/Source/Engine/Update/ControlToolStandIn.h"
#include "Tests/Source/Engine/Update/ManifestBuilder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace Actors {
namespace {

using Bus = EventsTest::RecordingBus;
using Update::Testing::BuildManifest;
using Update::Testing::RecordSpec;

constexpr _QV_EVENT_TYPE kManifestEvent = 0x100000B8;  // base id 184
constexpr std::uint32_t kPkgEvent = 0x100004DF;        // base id 1247
constexpr std::uint32_t kContentEvent = 0x10000123;

class UpdateActorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IComponent* component = nullptr;
    ASSERT_EQ(UpdateActor::CreateInstance(nullptr, &component), STATUS_SUCCESS);
    void* receiver = nullptr;
    ASSERT_EQ(component->QueryInterface(IEventReceiver::kInterfaceId, &receiver), STATUS_SUCCESS);
    component->Release();
    actor_ = static_cast<IEventReceiver*>(receiver);
  }
  void TearDown() override {
    if (actor_ != nullptr) actor_->Release();
    bus_.Clear();
  }

  void PutManifest(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(QvBaseDirectory() + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  // Delivers an event of `type` with the given status, target file name and (when set) cookie.
  NTSTATUS Deliver(_QV_EVENT_TYPE type, std::uint32_t status, const std::u16string& name,
                   std::optional<std::uint32_t> cookie = std::nullopt) {
    name_ = name;
    status_ = status;
    unicode_ = UNICODE_STRING{static_cast<std::uint16_t>(name_.size() * 2),
                              static_cast<std::uint16_t>(name_.size() * 2), name_.data()};
    EventsTest::FieldEvent event(type);
    event.Put(UpdateActor::kStatusField, &status_).Put(UpdateActor::kTargetFileNameField, &unicode_);
    if (cookie) {
      cookie_ = *cookie;
      event.Put(UpdateActor::kIdField, &cookie_);
    }
    _EVENTBUS_CONTEXT context{&bus_, nullptr};
    return actor_->ProcessEvent(&context, &event, 0);
  }

  std::string Calls() const { return tool_.Calls(); }
  std::shared_ptr<Update::UpdateRunner> Runner() const { return static_cast<UpdateActor*>(actor_)->updateRunner(); }

  Update::Testing::ControlToolStandIn tool_;
  Bus bus_;
  IEventReceiver* actor_ = nullptr;
  std::u16string name_;
  std::uint32_t status_ = 0;
  std::uint32_t cookie_ = 0;
  UNICODE_STRING unicode_{};
};

TEST_F(UpdateActorTest, ManifestRequestsFlaggedFilesAndCompletionsRunTheUpdate) {
  RecordSpec content;
  content.completionEventId = kContentEvent;
  content.target = "content.bin";
  RecordSpec skipped;
  skipped.flags = 0;
  RecordSpec package;
  package.target = "Qv_123.pkgenc";
  PutManifest("manifest.bin", BuildManifest(2, {content, skipped, package}));
  ASSERT_EQ(Deliver(kManifestEvent, 0, u"manifest.bin"), STATUS_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(QvBaseDirectory() + "manifest.bin"));

  auto thrown = bus_.Thrown();
  ASSERT_EQ(thrown.size(), 2u);
  std::vector<std::uint32_t> cookies;
  for (IEvent* request : thrown) {
    EXPECT_EQ(request->GetEventType(), UpdateActor::kLfoDownloadType);
    EXPECT_EQ(Bus::Text(request, UpdateActor::kDownloadServerField), u"files.example");
    EXPECT_EQ(Bus::Text(request, UpdateActor::kDownloadPathField), u"/pkg/1");
    EXPECT_EQ(*Bus::Field<std::uint16_t>(request, UpdateActor::kDownloadPortField), 443);
    EXPECT_EQ(Bus::Bytes(request, UpdateActor::kEncryptedSha256Field), std::vector<std::uint8_t>(32, 'e'));
    EXPECT_EQ(Bus::Bytes(request, UpdateActor::kPlaintextSha256Field), std::vector<std::uint8_t>(32, 'p'));
    EXPECT_EQ(Bus::Bytes(request, UpdateActor::kSymmetricKeyField), std::vector<std::uint8_t>(32, 'k'));
    EXPECT_EQ(Bus::Bytes(request, UpdateActor::kInitializationVectorField), std::vector<std::uint8_t>(16, 'i'));
    cookies.push_back(*Bus::Field<std::uint32_t>(request, UpdateActor::kIdField));
  }
  EXPECT_EQ(Bus::Text(thrown[0], UpdateActor::kTargetFileNameField), u"content.bin");
  EXPECT_EQ(*Bus::Field<std::uint32_t>(thrown[0], UpdateActor::kCompletionEventIdField), kContentEvent);
  EXPECT_EQ(Bus::Text(thrown[1], UpdateActor::kTargetFileNameField), u"Qv_123.pkgenc");
  EXPECT_EQ(cookies[0], 0x10000u);  // generation word 1, ordinal 0
  EXPECT_EQ(cookies[1], 0x10001u);

  EXPECT_EQ(Deliver(kPkgEvent, 0, u"Qv_123.pkgenc", cookies[1]), STATUS_SUCCESS);
  EXPECT_EQ(Deliver(kPkgEvent, 0, u"Qv_999.pkgenc", cookies[1]), STATUS_SUCCESS);  // duplicate: ignored
  EXPECT_EQ(Calls(), "");
  EXPECT_EQ(Deliver(kContentEvent, 0, u"content.bin", cookies[0]), STATUS_SUCCESS);
  ASSERT_TRUE(Runner()->WaitUntilIdle(std::chrono::minutes(2)));
  EXPECT_EQ(Calls(), "apply-update 123\n");
}

// The control tool may take minutes per attempt: the bus thread that completed the update does not wait
// for it, a stop does not either, and after the stop no further attempt starts.
TEST_F(UpdateActorTest, TheUpdateRunsOffTheBusThreadAndAStopStartsNoFurtherAttempt) {
  // A tool that records its start, runs until the test lets it go (at most a minute), then fails.
  const std::string tool = Platform::SystemPath("/Library/QV/morvekctl");
  const std::string calls = Platform::SystemPath("/calls");
  const std::string release = Platform::SystemPath("/release");
  std::ofstream(tool) << "#!/bin/sh\necho \"$@\" >> '" << calls << "'\ni=0\nwhile [ ! -e '" << release
                      << "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\necho ended >> '" << calls
                      << "'\nexit 1\n";
  RecordSpec package;
  package.target = "Qv_123.pkgenc";
  PutManifest("manifest.bin", BuildManifest(2, {package}));
  ASSERT_EQ(Deliver(kManifestEvent, 0, u"manifest.bin"), STATUS_SUCCESS);
  const auto thrown = bus_.Thrown();
  ASSERT_EQ(thrown.size(), 1u);
  const std::uint32_t cookie = *Bus::Field<std::uint32_t>(thrown[0], UpdateActor::kIdField);

  EXPECT_EQ(Deliver(kPkgEvent, 0, u"Qv_123.pkgenc", cookie), STATUS_SUCCESS);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (Calls().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(Calls(), "apply-update 123\n") << "the completion returned while the tool runs";

  // The bus stops: its components go, at once, while the tool still runs.
  const std::shared_ptr<Update::UpdateRunner> runner = Runner();
  actor_->Release();
  actor_ = nullptr;
  EXPECT_EQ(Calls(), "apply-update 123\n");
  std::ofstream(release) << "go";
  ASSERT_TRUE(runner->WaitUntilIdle(std::chrono::minutes(2)));
  EXPECT_EQ(Calls(), "apply-update 123\nended\n") << "the failed attempt is not followed by another";
}

TEST_F(UpdateActorTest, StaleCookieAndBadManifestsAreRefused) {
  PutManifest("m", BuildManifest(2, {RecordSpec{}}));
  ASSERT_EQ(Deliver(kManifestEvent, 0, u"m"), STATUS_SUCCESS);
  PutManifest("m", BuildManifest(2, {RecordSpec{}}));
  ASSERT_EQ(Deliver(kManifestEvent, 0, u"m"), STATUS_SUCCESS);
  auto thrown = bus_.Thrown();
  ASSERT_EQ(thrown.size(), 2u);
  const std::uint32_t stale = *Bus::Field<std::uint32_t>(thrown[0], UpdateActor::kIdField);
  EXPECT_EQ(Deliver(kPkgEvent, 0, u"Qv_123.pkgenc", stale), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Deliver(kPkgEvent, 0, u"Qv_123.pkgenc"), STATUS_UNSUCCESSFUL) << "no cookie";
  EXPECT_EQ(Deliver(kPkgEvent, 0, u"Qv_123.pkgenc", 0x4000000), STATUS_UNSUCCESSFUL) << "cookie out of range";

  std::vector<std::uint8_t> small(101, 0);
  PutManifest("small", small);
  EXPECT_EQ(Deliver(kManifestEvent, 0, u"small"), Update::STATUS_QV_NOT_A_MANIFEST);
  EXPECT_FALSE(std::filesystem::exists(QvBaseDirectory() + "small"));
  EXPECT_EQ(Deliver(kManifestEvent, 0, u"../../etc/passwd"), STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(Deliver(kManifestEvent, 0xC0000001, u"m"), STATUS_UNSUCCESSFUL) << "negative status";
  EXPECT_EQ(bus_.Thrown().size(), 2u);
  EXPECT_EQ(Calls(), "");
}

}  // namespace
}  // namespace Actors
