// One upload attempt against the loopback file server over real TLS: what the server takes must be the
// file, byte for byte (a plain file or a quarantined one), a file that changes under the upload fails it,
// and every answer that goes wrong ends the attempt once with its status.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "Tests/Source/Actors/LFO/UploadFixture.h"
#include "Tests/Source/Core/Quarantine/QuarantineFixture.h"
#include "Tests/Support/FuseServer.h"
#include "Tests/Support/HangBound.h"
#include "Tests/Support/ProcessManualClock.h"

namespace {

using namespace UploadTest;
using Status = LFOUploadExtendedStatus;

class LFOUploadTaskConcurrency : public UploadFixture {};

TEST_F(LFOUploadTaskConcurrency, AFileIsUploadedWholeAndTheServerSeesItsHash) {
  StartServer();
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{3 * 0x10000 + 123}, std::size_t{0x10000}}) {
    SCOPED_TRACE(size);
    const Bytes content = Content(size, static_cast<std::uint8_t>(size));
    const std::string path = WriteFile(content);
    const auto before = server_->uploads().size();
    const auto result = Attempt(Request(path, 3, 0x8));
    const auto* complete = As<Complete>(result);
    ASSERT_NE(complete, nullptr) << (result ? Describe(*result) : "none");
    EXPECT_EQ(complete->uploadID, Script{}.uploadID) << "the cloud's upload id";
    EXPECT_EQ(complete->size, size);
    EXPECT_EQ(complete->hash, Sha(content));
    EXPECT_EQ(complete->request.attemptNumber, 3);

    const auto uploads = server_->uploads();
    ASSERT_EQ(uploads.size(), before + 1);
    const auto& upload = uploads.back();
    EXPECT_TRUE(upload.digestMatched) << "CRC-32 trailer";
    EXPECT_EQ(upload.checksumType, static_cast<std::uint8_t>(LFOChecksumType::crc32));
    EXPECT_EQ(upload.streamID, 0u);
    EXPECT_EQ(upload.payloadSize, size);
    EXPECT_EQ(upload.sha256, Sha(content).data()) << "the server took exactly the file's bytes";
    EXPECT_EQ(upload.fileHash, Sha(content).data());
    EXPECT_EQ(upload.fileName, Bytes(path.begin(), path.end()));
    const auto request = server_->requests().back();
    EXPECT_EQ(request.attemptNumber, 3);
    EXPECT_EQ(request.flags, 0x8u);
    EXPECT_EQ(request.originalSize, size);
    EXPECT_EQ(request.streamID, 0u);
  }
}

TEST_F(LFOUploadTaskConcurrency, RetryAndUnneededAnswersEndTheAttemptWithTheFilesHash) {
  const Bytes content = Content(5000);
  const std::string path = WriteFile(content);
  Script retry;
  retry.putAnswer = Script::PutAnswer::retry;
  retry.retryDelaySec = 30;
  StartServer(retry);
  auto result = Attempt(Request(path));
  const auto* again = As<Retry>(result);
  ASSERT_NE(again, nullptr) << (result ? Describe(*result) : "none");
  EXPECT_EQ(again->delaySec, 30u);
  EXPECT_EQ(again->extendedStatus, Status::success);
  EXPECT_EQ(again->hash, Sha(content));
  EXPECT_EQ(server_->counters().payloads, 0u);

  Script unneeded;
  unneeded.putAnswer = Script::PutAnswer::unneeded;
  unneeded.unneededReason = 5;
  StartServer(unneeded);
  result = Attempt(Request(path));
  const auto* skipped = As<Unneeded>(result);
  ASSERT_NE(skipped, nullptr) << (result ? Describe(*result) : "none");
  EXPECT_EQ(skipped->reason, 5u);
  EXPECT_EQ(skipped->hash, Sha(content));
  // The stream was invalidated before the handler ran: the server sees its connection end.
  EXPECT_TRUE(server_->WaitUntil([](const LfoServer::Counters& c) { return c.closed == 1; }, std::chrono::seconds(20)));
}

TEST_F(LFOUploadTaskConcurrency, AnswersThatGoWrongEndTheAttemptWithTheirStatus) {
  const std::string path = WriteFile(Content(70000));
  struct Row {
    const char* name;
    Script script;
    Status status;
  };
  auto make = [](auto&& change) {
    Script script;
    script.connectionLimit = std::chrono::seconds(20);
    change(script);
    return script;
  };
  const Row rows[] = {
      {"put OK in answer to the connect",
       make([](Script& s) { s.fault = Script::Fault::wrongType, s.faultAt = Script::FaultAt::connect; }),
       Status::receiveItemStateInvalid},
      {"connect reply in answer to the request",
       make([](Script& s) { s.fault = Script::Fault::wrongType, s.faultAt = Script::FaultAt::request; }),
       Status::receiveItemStateInvalid},
      {"connect reply in answer to the payload",
       make([](Script& s) { s.fault = Script::Fault::wrongType, s.faultAt = Script::FaultAt::payload; }),
       Status::receiveItemStateInvalid},
      {"9-byte connect reply", make([](Script& s) { s.fault = Script::Fault::connectReply9; }), Status::receiveError},
      {"unknown magic",
       make([](Script& s) { s.fault = Script::Fault::unknownMagic, s.faultAt = Script::FaultAt::request; }),
       Status::receiveError},
      {"answer cut after 5 bytes", make([](Script& s) {
         s.fault = Script::Fault::closeAfterBytes, s.closeAfter = 5, s.faultAt = Script::FaultAt::request;
       }),
       Status::receiveError},
      {"OK with stream id 1", make([](Script& s) { s.answerStreamID = 1; }), Status::requestStateInvalid},
      {"retry with stream id 1", make([](Script& s) { s.answerStreamID = 1, s.putAnswer = Script::PutAnswer::retry; }),
       Status::requestStateInvalid},
      {"unneeded with stream id 1",
       make([](Script& s) { s.answerStreamID = 1, s.putAnswer = Script::PutAnswer::unneeded; }),
       Status::requestStateInvalid},
      {"payload refused with reason 7", make([](Script& s) { s.payloadReason = 7; }),
       Status::receivePayloadReasonError},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StartServer(row.script);
    const auto result = Attempt(Request(path));
    EXPECT_EQ(FailedStatus(result), row.status) << (result ? Describe(*result) : "none");
    const auto* failed = As<Failed>(result);
    if (failed != nullptr) EXPECT_FALSE(failed->hash.has_value()) << "failures carry no hash";
  }
  // An OK with stream id 1 ends before the payload: the server never got one.
  Script streamOne;
  streamOne.answerStreamID = 1;
  StartServer(streamOne);
  EXPECT_EQ(FailedStatus(Attempt(Request(path))), Status::requestStateInvalid);
  EXPECT_EQ(server_->counters().requests, 1u);
  EXPECT_EQ(server_->counters().payloads, 0u);
}

TEST_F(LFOUploadTaskConcurrency, AFileThatCannotBeReadOrIsTooLargeEndsBeforeTheRequest) {
  StartServer();
  std::filesystem::create_directory(dir_ / "folder");
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Row {
    const char* name;
    std::string path;
  } rows[] = {
      {"missing", dir_ / "missing"}, {"a folder", dir_ / "folder"}, {"a FIFO (never opened blocking)", dir_ / "fifo"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FailedStatus(Attempt(Request(row.path))), Status::putRequestFileOpenError);
  }
  // A file above 0xFFFFFFFF bytes (sparse: nothing is read) is refused by its size alone.
  const std::string huge = dir_ / "huge";
  std::ofstream(huge).put('x');
  std::filesystem::resize_file(huge, 0x100000000ull);
  EXPECT_EQ(FailedStatus(Attempt(Request(huge))), Status::putRequestFileSizeTooLarge);
  EXPECT_EQ(server_->counters().requests, 0u);
  EXPECT_EQ(server_->counters().connects, 4u);
}

// The bytes this process has read so far (every thread, any file).
std::uint64_t BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// Whether this process holds `path` open.
bool HoldsOpen(const std::string& path) {
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code linkError;
    if (std::filesystem::read_symlink(fd.path(), linkError) == path) return true;
  }
  return false;
}

// A stop while the file is hashed for the put request ends the hash where it is: the attempt ends once,
// as stopped, with the file mostly unread and no put request sent.
TEST_F(LFOUploadTaskConcurrency, AStopWhileTheFileIsHashedEndsTheAttemptBeforeTheRequest) {
  StartServer();
  const std::string path = dir_ / "large";  // sparse: 4 GiB of zeros to read and hash
  std::ofstream(path).put('x');
  std::filesystem::resize_file(path, 0xFFFFFFFFull);
  const auto request = Request(path);
  auto done = std::make_shared<TlsTesting::Once<LFOUploadResult>>();
  auto task = LFOUploadTask::make(
      request, [done](LFOUploadResult result) { done->Set(std::move(result)); }, Stream(request.context.config));
  const std::uint64_t readBefore = BytesRead();
  task->resume();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!HoldsOpen(path) && !done->Await(std::chrono::milliseconds(1)) &&
         std::chrono::steady_clock::now() < deadline) {
  }
  ASSERT_TRUE(HoldsOpen(path)) << "the file was never opened for its hash";
  task->cancel();
  const auto result = done->Await(std::chrono::seconds(60));
  ASSERT_TRUE(result.has_value()) << "the attempt never ended";
  EXPECT_EQ(FailedStatus(result), kStoppedStatus) << Describe(*result);
  EXPECT_EQ(done->ExtraCalls(), 0);
  EXPECT_LT(BytesRead() - readBefore, std::uint64_t{1} << 31) << "the hash read the file through";
  EXPECT_EQ(server_->counters().requests, 0u);
}

// The file's file system stopped answering (a FUSE server holds every read), so the hash waits on its
// first chunk: a stop ends the attempt at once, as stopped, and lets go of its handler (and the bus handle
// that holds) instead of leaving both to the read. The wait's bound is counted on a clock that does not
// move here, so only the stop can end it.
TEST_F(LFOUploadTaskConcurrency, AStopWhileTheFilesReadStallsEndsTheAttemptAtOnce) {
  Platform::ManualClock& clock = Testing::ProcessManualClock();
  Platform::ScopedCurrentClock useClock(clock);
  StartServer();
  const std::string mount = dir_ / "mnt";
  std::filesystem::create_directory(mount);
  TestSupport::FuseServer fuse(mount, TestSupport::FuseServer::kAllButReads, {{"stalled", "never read"}});
  ASSERT_TRUE(fuse.Mounted());
  const auto request = Request(fuse / "stalled");
  auto done = std::make_shared<TlsTesting::Once<LFOUploadResult>>();
  auto handlerHeld = std::make_shared<int>();
  auto task = LFOUploadTask::make(
      request, [done, handlerHeld](LFOUploadResult result) { done->Set(std::move(result)); },
      Stream(request.context.config));
  task->resume();
  ASSERT_TRUE(fuse.WaitForHeldReads(1));
  ASSERT_TRUE(clock.WaitForDeadlineFor(clock.ContinuousTicks() + ChunkedFileReader::kReadBound,
                                       std::chrono::milliseconds(TestSupport::kHangBound).count()))
      << "the attempt does not wait for the read within the bound";
  task->cancel();
  task.reset();
  const auto result = done->Await(TestSupport::kPromptBound);
  ASSERT_TRUE(result.has_value()) << "the stop waits for the read";
  EXPECT_EQ(FailedStatus(result), kStoppedStatus) << Describe(*result);
  EXPECT_TRUE(TestSupport::Eventually([&] { return handlerHeld.use_count() == 1; })) << "the handler is held";
  EXPECT_EQ(server_->counters().requests, 0u);
}

TEST_F(LFOUploadTaskConcurrency, TheServerClosingMidPayloadFailsTheAttempt) {
  Script script;
  script.dropPayloadAfter = 100000;
  StartServer(script);
  const std::string path = WriteFile(Content(8 << 20));
  const auto result = Attempt(Request(path));
  const auto status = FailedStatus(result);
  ASSERT_TRUE(status.has_value()) << (result ? Describe(*result) : "none");
  // The cut reaches the client as a failed write or, when the rest fit in the buffers, a failed read.
  EXPECT_TRUE(*status == Status::putPayloadSendSendDataError || *status == Status::receiveError) << Describe(*status);
  EXPECT_EQ(server_->counters().payloads, 0u);
}

TEST_F(LFOUploadTaskConcurrency, AStalledServerEndsTheAttemptAtTheStreamsTimeOut) {
  // Long enough for the handshake on a loaded machine; the server holds its connections far longer, so
  // only the stream's time-out can end the attempt within the bound.
  timeout_ = 5;
  for (const auto at : {Script::FaultAt::connect, Script::FaultAt::request, Script::FaultAt::payload}) {
    SCOPED_TRACE(static_cast<int>(at));
    Script script;
    script.fault = Script::Fault::stall;
    script.faultAt = at;
    script.connectionLimit = std::chrono::minutes(5);
    StartServer(script);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(FailedStatus(Attempt(Request(WriteFile(Content(1000))))), Status::receiveError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(2));
  }
  // A server that holds the payload unread: the write times out.
  Script hold;
  hold.holdPayloadAfter = 0;
  hold.connectionLimit = std::chrono::minutes(5);
  StartServer(hold);
  const auto started = std::chrono::steady_clock::now();
  const auto result = Attempt(Request(WriteFile(Content(32 << 20))));
  EXPECT_EQ(FailedStatus(result), Status::putPayloadSendSendDataError) << (result ? Describe(*result) : "none");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(2));
}

// The file changes while its payload is held by the server: past the client's buffers, so the change
// lies ahead of what was read. The last chunk and the digest never go: the server takes no payload.
TEST_F(LFOUploadTaskConcurrency, AFileChangedWhileItIsSentFailsInsteadOfCompleting) {
  static constexpr std::size_t kSize = 32 << 20;
  const Bytes content = Content(kSize);
  struct Row {
    const char* name;
    std::function<void(const std::string&)> change;
  } rows[] = {
      {"cut", [](const std::string& path) { std::filesystem::resize_file(path, kSize / 2); }},
      {"grown", [](const std::string& path) { std::ofstream(path, std::ios::binary | std::ios::app) << 'x'; }},
      {"rewritten in place",
       [](const std::string& path) {
         std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
         file.seekp(static_cast<std::streamoff>(kSize - 4096));
         file << std::string(4096, '\0');
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Script script;
    script.holdPayloadAfter = 0x10000;
    StartServer(script);
    const std::string path = WriteFile(content);
    auto done = std::make_shared<TlsTesting::Once<LFOUploadResult>>();
    auto request = Request(path);
    LFOUploadTask::make(
        request, [done](LFOUploadResult result) { done->Set(std::move(result)); }, Stream(request.context.config))
        ->resume();
    ASSERT_TRUE(
        server_->WaitUntil([](const LfoServer::Counters& c) { return c.holding == 1; }, std::chrono::seconds(30)));
    row.change(path);
    server_->ReleaseHolds();
    const auto result = done->Await(std::chrono::seconds(60));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(FailedStatus(result), Status::putPayloadSendReadFileError) << Describe(*result);
    EXPECT_EQ(server_->counters().payloads, 0u) << "the server took a payload that is not the announced file";
  }
}

// The size is asked again on the descriptor when the OK arrives: a file of another size by then is not sent.
TEST_F(LFOUploadTaskConcurrency, AFileThatChangedSizeBeforeThePayloadIsNotSent) {
  StartServer();
  const std::string path = WriteFile(Content(3000));
  const auto prepared = getFileSizeAndHash(Request(path));
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->size, 3000u);
  std::filesystem::resize_file(path, 10);
  EXPECT_EQ(getPayload(Request(path), *prepared).error(), Status::putPayloadFileSizeError);
  std::filesystem::resize_file(path, 3000);
  EXPECT_TRUE(getPayload(Request(path), *prepared).has_value()) << "the same size again";
}

TEST_F(LFOUploadTaskConcurrency, InvalidatedMidPayloadTheTaskEndsOnceAndGoesOnItsOwnThread) {
  Script script;
  script.holdPayloadAfter = 0x10000;
  StartServer(script);
  const auto request = Request(WriteFile(Content(32 << 20)));
  auto done = std::make_shared<TlsTesting::Once<LFOUploadResult>>();
  auto task = LFOUploadTask::make(
      request, [done](LFOUploadResult result) { done->Set(std::move(result)); }, Stream(request.context.config));
  std::weak_ptr<LFOUploadTask> weak = task;
  task->resume();
  ASSERT_TRUE(
      server_->WaitUntil([](const LfoServer::Counters& c) { return c.holding == 1; }, std::chrono::seconds(30)));
  auto stream = task->stream();
  task.reset();  // only the stream's pending send holds the task now
  stream->invalidate();
  stream.reset();
  const auto result = done->Await(std::chrono::seconds(20));
  ASSERT_TRUE(result.has_value()) << "a cut send was left waiting";
  EXPECT_EQ(FailedStatus(result), Status::putPayloadSendSendDataError) << Describe(*result);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(weak.expired()) << "the task outlived its last operation";
  EXPECT_EQ(done->ExtraCalls(), 0);
  server_->ReleaseHolds();
}

}  // namespace

namespace {

using namespace UploadTest;
using Status = LFOUploadExtendedStatus;

// The quarantine store running under the fixture's root, its files on the test volume.
class LFOUploadQuarantinedConcurrency : public UploadFixture {
 protected:
  void SetUp() override {
    UploadFixture::SetUp();
    QuarantineTest::Fake() = QuarantineTest::FakeFileSystem{};
    Platform::SetFileSystemDescriber(&QuarantineTest::DescribeFake);
    std::filesystem::create_directories(root_.path() + "/Library/QV");
    ASSERT_EQ(QuarantineInitialize(), STATUS_SUCCESS);
    const std::u16string device = QuarantineTest::Wide(QuarantineTest::kTestDevice);
    const UNICODE_STRING text = QuarantineTest::View(device);
    const std::uint8_t writable = 1, no = 0;
    ASSERT_EQ(SaveVolumeData({&text, &writable, &no, &no, &no}), STATUS_SUCCESS);
  }
  void TearDown() override {
    QuarantineFinalize();
    Platform::SetFileSystemDescriber(nullptr);
    UploadFixture::TearDown();
  }
  // Quarantines a file of `content` (asked for with its own SHA-256), then records it under `recorded`,
  // as a record whose hash is not its bytes' own would be: what an upload sends shows which it took.
  std::string Quarantined(const Bytes& content, const QuarantineTest::Hash& recorded) {
    const std::string path = WriteFile(content, "quarantined.bin");
    const std::u16string wide = QuarantineTest::Wide(path);
    const UNICODE_STRING text = QuarantineTest::View(wide);
    QuarantineTest::Hash own = QuarantineTest::Sha256Of(std::string(content.begin(), content.end()));
    SIZED_BUFFER buffer = QuarantineTest::Buffer(own);
    QUARANTINE_INFO* info = nullptr;
    std::uint16_t detail = 0;
    EXPECT_EQ(QuarantineFile(&text, &buffer, &info, &detail, 0, nullptr), STATUS_SUCCESS) << detail;
    QuarantineTest::List owned{info};
    if (info != nullptr) {
      std::copy(recorded.begin(), recorded.end(), info->HashBytes);
      EXPECT_EQ(PersistQuarantineInfo(info), STATUS_SUCCESS);
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << "the original went into the store";
    return path;
  }
  LFOUploadRequest QuarantinedRequest(const std::string& path, const QuarantineTest::Hash& hash) const {
    auto request = Request(path, 1, kFileIsQuarantined | 0x8);
    request.sha256Hash = SHA256Hash{hash};
    return request;
  }
};

TEST_F(LFOUploadQuarantinedConcurrency, AQuarantinedFileIsSentFromTheStoreUnderItsRecordedHash) {
  StartServer();
  const Bytes content = Content(3 * 0x10000 + 7);
  const auto hash = QuarantineTest::HashOf(40);
  const std::string path = Quarantined(content, hash);
  const auto result = Attempt(QuarantinedRequest(path, hash));
  const auto* complete = As<Complete>(result);
  ASSERT_NE(complete, nullptr) << (result ? Describe(*result) : "none");
  EXPECT_EQ(complete->hash, SHA256Hash{hash}) << "the record's hash, not hashed again";
  EXPECT_EQ(complete->size, content.size());
  const auto uploads = server_->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].digestMatched);
  EXPECT_EQ(uploads[0].sha256, Sha(content).data()) << "the original bytes, decoded from the stored copy";
  EXPECT_EQ(server_->requests().at(0).flags, kFileIsQuarantined | 0x8);

  // No record of this hash: the attempt ends before the request.
  EXPECT_EQ(FailedStatus(Attempt(QuarantinedRequest(path, QuarantineTest::HashOf(41)))),
            Status::putRequestGetQuarantinedFilesError);
  EXPECT_EQ(server_->counters().requests, 1u);
}

// The record is there when the request is prepared; its stored copy is gone by the payload step.
TEST_F(LFOUploadQuarantinedConcurrency, AStoredCopyGoneByThePayloadEndsThereWithTheQuarantineStatus) {
  const auto hash = QuarantineTest::HashOf(50);
  StartServer();
  const std::string path = Quarantined(Content(1000), hash);
  const auto request = QuarantinedRequest(path, hash);
  const auto prepared = getFileSizeAndHash(request);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->size, 1000u);
  EXPECT_EQ(prepared->hash, SHA256Hash{hash});
  EXPECT_EQ(prepared->file, nullptr);
  for (const auto& entry : std::filesystem::directory_iterator(root_.path() + "/Library/QV/Quarantine")) {
    if (entry.path().extension() != ".qvq") std::filesystem::remove(entry.path());
  }
  EXPECT_EQ(getPayload(request, *prepared).error(), Status::putRequestGetQuarantinedFilesError);
}

}  // namespace
