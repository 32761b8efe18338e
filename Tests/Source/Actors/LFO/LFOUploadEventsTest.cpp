// The upload's values and events without a network: the request as built from its event, the three
// result events with exactly their fields, and the actor's handling of what is routed to it (a stream
// that cannot be made fails every attempt, so a whole upload runs to its failure event at once).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "CoreUtils/QVMLogging.h"
#include "Events/Typed/EventClasses.h"
#include "Source/Actors/LFO/Upload/LFOUploadActor.h"
#include "Source/Events/ObjectLayer/QVFEventBus.h"
#include "Source/Events/Values/QVUniversalFields.h"
#include "Tests/Source/Communications/CloudTestSupport.h"
#include "Tests/Source/EventSources/ThrownEvents.h"

namespace {

using namespace LFO;
using Status = LFOUploadExtendedStatus;

constexpr UuidBytes kCloudRequestID = {9, 9, 9, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

Bytes Series(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  return bytes;
}

class LFOUploadEvents : public EventSourcesTest::ThrownEventsFixture {
 protected:
  void SetUp() override {
    ThrownEventsFixture::SetUp();
    bus_.onThrow = [this](IEvent* event) {
      {
        std::lock_guard guard(lock_);
        thrown_.push_back(QVEventFactory::wrapEvent(event));
      }
      event->Release();
      thrownMore_.notify_all();
    };
  }
  void TearDown() override {
    LFOUploadActor::useConfigurationSource(nullptr);
    ThrownEventsFixture::TearDown();
  }

  static std::shared_ptr<QVEventLfoUploadDataMacV1> UploadEvent(QVEventLfoUploadDataMacV1::Arguments arguments) {
    auto event = QVEventLfoUploadDataMacV1::initWithLfoUploadFlags(arguments);
    EXPECT_NE(event, nullptr);
    return event;
  }
  // The form the remote-response actor's file get throws: flags 8, attempt 1, its cloud request id.
  static QVEventLfoUploadDataMacV1::Arguments FileGet(std::uint16_t attempt = 1) {
    auto universal = std::make_shared<QVUniversalFields>();
    universal->setCloudRequestId(kCloudRequestID);
    return {
        .lfoUploadFlags = QVUInt32Number::numberWithValue(8),
        .targetFileName = "/Users/a/report.pdf",
        .attemptNumber = QVUInt16Number::numberWithValue(attempt),
        .uploadId = nullptr,
        .symmetricKey = std::nullopt,
        .initializationVector = std::nullopt,
        .sHA256HashData = std::nullopt,
        .universalFields = universal,
    };
  }
  static LFOUploadRequest Request(const QVEventLfoUploadDataMacV1::Arguments& arguments) {
    auto request = LFOUploadRequest::init(*UploadEvent(arguments), {});
    EXPECT_TRUE(request.has_value());
    return request.value_or(LFOUploadRequest{});
  }

  // The events thrown on the test bus, once there are `count` (bounded, real time).
  std::vector<std::shared_ptr<QVEvent>> ThrownUntil(std::size_t count) {
    std::unique_lock guard(lock_);
    thrownMore_.wait_for(guard, std::chrono::seconds(20), [&] { return thrown_.size() >= count; });
    return std::exchange(thrown_, {});
  }

  std::condition_variable thrownMore_;
};

TEST_F(LFOUploadEvents, ARequestTakesTheEventsFieldsAndLeavesTheAbsentOnesAbsent) {
  auto arguments = FileGet();
  LFOUploadRequest request = Request(arguments);
  EXPECT_EQ(request.cloudRequestID, kCloudRequestID);
  EXPECT_EQ(request.flags.rawValue, 8u);
  EXPECT_FALSE(request.fileIsQuarantined());
  EXPECT_EQ(request.filename, "/Users/a/report.pdf");
  EXPECT_EQ(request.attemptNumber, 1);
  EXPECT_FALSE(request.uploadID || request.symmetricKey || request.initializationVector || request.sha256Hash);
  EXPECT_EQ(request.streamID, 0u);

  arguments.lfoUploadFlags = QVUInt32Number::numberWithValue(0x2);
  arguments.uploadId = QVUInt64Number::numberWithValue(0xABCDEF);
  arguments.symmetricKey = Bytes{1, 2};
  arguments.initializationVector = Bytes{3};
  arguments.universalFields = nullptr;
  struct Row {
    std::size_t hashBytes;
    bool hash;
  } rows[] = {{31, false}, {32, true}, {40, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hashBytes);
    arguments.sHA256HashData = Series(row.hashBytes);
    request = Request(arguments);
    EXPECT_TRUE(request.fileIsQuarantined());
    EXPECT_EQ(request.uploadID, 0xABCDEFu);
    EXPECT_EQ(request.symmetricKey, (Bytes{1, 2}));
    EXPECT_EQ(request.initializationVector, (Bytes{3}));
    EXPECT_FALSE(request.cloudRequestID.has_value());
    ASSERT_EQ(request.sha256Hash.has_value(), row.hash);
    if (row.hash) EXPECT_EQ(request.sha256Hash->data(), Series(32)) << "the first 32 bytes";
  }
}

TEST_F(LFOUploadEvents, EachResultMakesItsEventWithTheEndingAttemptAndTheRightUploadId) {
  LFOUploadRequest request = Request(FileGet(7));
  const SHA256Hash hash = *SHA256Hash::init(Series(32));

  auto complete = std::dynamic_pointer_cast<QVEventLfoUploadDataCompleteMacV3>(
      toEvent(LFOUploadEnding(Complete{.request = request, .uploadID = 55, .hash = hash, .size = 1234})));
  ASSERT_NE(complete, nullptr);
  EXPECT_EQ(complete->eventId(), 0x11800385u);
  EXPECT_EQ(complete->sourceFileName(), "/Users/a/report.pdf");
  EXPECT_EQ(complete->sHA256HashData(), Series(32));
  EXPECT_EQ(complete->attemptNumber()->value(), 7);
  EXPECT_EQ(complete->lfoUploadFlags()->value(), 8u);
  EXPECT_EQ(complete->uploadId()->value(), 55u) << "the cloud's, from its OK";
  EXPECT_EQ(complete->size()->value(), 1234u);
  EXPECT_EQ(complete->tags(), nullptr);
  EXPECT_EQ(complete->cloudRequestId(), kCloudRequestID);

  auto unneeded = std::dynamic_pointer_cast<QVEventLfoUploadDataUnneededMacV2>(
      toEvent(LFOUploadEnding(Unneeded{.request = request, .reason = 5, .hash = hash})));
  ASSERT_NE(unneeded, nullptr);
  EXPECT_EQ(unneeded->eventId(), 0x11000384u);
  EXPECT_EQ(unneeded->lfoUploadCloudStatus()->value(), 5u);
  EXPECT_EQ(unneeded->uploadId(), nullptr) << "the asking event carried none";
  EXPECT_EQ(unneeded->cloudRequestId(), kCloudRequestID);
  request.uploadID = 99;
  unneeded = std::dynamic_pointer_cast<QVEventLfoUploadDataUnneededMacV2>(
      toEvent(LFOUploadEnding(Unneeded{.request = request, .reason = 5, .hash = hash})));
  ASSERT_NE(unneeded, nullptr);
  ASSERT_NE(unneeded->uploadId(), nullptr);
  EXPECT_EQ(unneeded->uploadId()->value(), 99u) << "the asking event's";

  struct Row {
    std::optional<SHA256Hash> hash;
    Status status;
  } rows[] = {{std::nullopt, Status::putRequestFileOpenError}, {hash, Status::requestTooManyRetries}};
  for (const Row& row : rows) {
    auto failed = std::dynamic_pointer_cast<QVEventLfoUploadDataFailedMacV1>(
        toEvent(LFOUploadEnding(Failed{.request = request, .hash = row.hash, .extendedStatus = row.status})));
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->eventId(), 0x10800386u);
    EXPECT_EQ(failed->attemptNumber()->value(), 7);
    EXPECT_EQ(failed->lfoUploadExtendedStatus()->value(), static_cast<std::uint16_t>(row.status));
    EXPECT_EQ(failed->sHA256HashData().has_value(), row.hash.has_value());
    EXPECT_EQ(failed->cloudRequestId(), kCloudRequestID);
  }
}

TEST_F(LFOUploadEvents, TheActorUploadsOnlyUploadEventsAndOnlyWithAConfiguration) {
  std::atomic<int> streams{0};
  auto manager = LFOUploadManager::make([&streams](std::shared_ptr<const QVCommsConfiguration>) {
    ++streams;
    return std::shared_ptr<LFOSessionStreamTask>();  // every attempt fails at once
  });
  auto actor = LFOUploadActor::initWithContext(nullptr, manager);
  ASSERT_NE(actor, nullptr);
  auto handle = QVFEventBus::initWithBusComponent(&bus_);
  CloudTesting::CapturedLog log;

  // No cloud communication, hence no configuration: the line, and nothing else.
  actor->processEvent(UploadEvent(FileGet()), handle, 0);
  EXPECT_TRUE(log.Contains("Received LFO Upload Data Event"));
  EXPECT_FALSE(log.Contains("Received request:"));

  CloudTesting::CommsRecord record(8443);
  auto config = record.Configuration();
  LFOUploadActor::useConfigurationSource([config] { return config; });
  // Another event is ignored.
  auto other = QVEventLfoUploadDataFailedMacV1::initWithSourceFileName({
      .sourceFileName = "/x",
      .attemptNumber = QVUInt16Number::numberWithValue(1),
      .lfoUploadFlags = QVUInt32Number::numberWithValue(0),
      .lfoUploadExtendedStatus = QVUInt16Number::numberWithValue(0),
      .sHA256HashData = std::nullopt,
      .universalFields = nullptr,
  });
  ASSERT_NE(other, nullptr);
  actor->processEvent(other, handle, 0);

  // Attempts 1 to 10 in a row without delay, then the failure event of attempt 10.
  actor->processEvent(UploadEvent(FileGet()), handle, 0);
  const auto thrown = ThrownUntil(1);
  ASSERT_EQ(thrown.size(), 1u);
  const auto failed = std::dynamic_pointer_cast<QVEventLfoUploadDataFailedMacV1>(thrown[0]);
  ASSERT_NE(failed, nullptr) << thrown[0]->eventClass().name;
  EXPECT_EQ(failed->attemptNumber()->value(), 10);
  EXPECT_EQ(failed->lfoUploadExtendedStatus()->value(), static_cast<std::uint16_t>(Status::newConnectSendError));
  EXPECT_EQ(failed->cloudRequestId(), kCloudRequestID);
  EXPECT_EQ(streams.load(), 10);
  EXPECT_TRUE(log.WaitFor("Throwing result event:QVEventLfoUploadDataFailedMacV1"));
  EXPECT_TRUE(Thrown().empty());

  // The last attempt lets go of the manager, and with it of the bus handle, after the throw: the test's
  // bus must outlive that.
  std::weak_ptr<LFOUploadManager> weak = manager;
  actor.reset();
  manager.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(weak.expired()) << "the manager outlived its upload";
}

}  // namespace
