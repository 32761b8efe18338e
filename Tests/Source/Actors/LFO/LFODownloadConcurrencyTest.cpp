// The large-file download against the loopback file server over TLS, with the kernel simulator for the
// containment exemption and a temporary root for the install directory: whole files that match both
// digests, every answer that goes wrong (none of which leaves a file or a temporary), a server that
// stalls, a planted link at the target, the manager's retries and order, the last release of a
// manager whose download is still running, a stop in the middle of a stalled download, the bounds on
// what waits, and a stop with thousands waiting.

#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Platform/Root/Root.h"
#include "Source/Actors/LFO/Download/LFODownloadManager.h"
#include "Source/Actors/LFO/Download/LFODownloadTask.h"
#include "Source/Actors/LFO/Protocol/LFOGetMessages.h"
#include "Source/Actors/LFO/Protocol/LFOMessageParsers.h"
#include "Source/Core/Statistics/LossCounter.h"
#include "Tests/Platform/Tls/TlsTestSupport.h"
#include "Tests/Source/Actors/LFO/StopTesting.h"
#include "Tests/Source/Communications/CloudTestSupport.h"
#include "Tests/Support/HangBound.h"
#include "Tests/Support/ProcessManualClock.h"
#include "Tools/LfoServer/LfoServer.h"

namespace {

using namespace LFO;
using Communications::NtStatus;
using LfoServer::Script;
using Case = LFODownloadTaskError::Case;
namespace fs = std::filesystem;

Bytes Content(std::size_t size, std::uint8_t seed = 0) {
  Bytes content(size);
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9) + seed);
  return content;
}

Bytes Sha256(const Bytes& data) {
  Bytes digest(32);
  SHA256(data.data(), data.size(), digest.data());
  return digest;
}

Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const Bytes& content) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

// What one task reported, and whether the group was still entered while its handler ran.
struct Outcome {
  std::optional<LFODownloadError> error;
  bool groupHeldDuringHandler = false;
};

class LFODownloadConcurrency : public CloudTesting::CloudFixture {
 protected:
  void SetUp() override {
    CloudTesting::CloudFixture::SetUp();
    qvPath_ = Platform::SystemPath("/Library/QV");
    fs::create_directories(qvPath_);
  }
  void TearDown() override {
    if (server_) server_->Stop();
    CloudTesting::CloudFixture::TearDown();
  }
  void StartServer(Script script = {}) {
    std::string error;
    server_ = LfoServer::Server::Start(TestCloud::Pki::FromDirectory(TlsTesting::PkiDir()), std::move(script), error);
    ASSERT_NE(server_, nullptr) << error;
    record_ = std::make_unique<CloudTesting::CommsRecord>(server_->port());
  }
  // A script serving `content` at "/files/f".
  static Script Serving(const Bytes& content) {
    Script script;
    script.files["/files/f"] = content;
    script.connectionLimit = std::chrono::seconds(20);
    return script;
  }
  LFODownloadRequest Request(const Bytes& content, std::string target = "Qv_7.pkgenc") const {
    LFODownloadRequest request;
    request.context.config = record_->Configuration();
    request.context.agentID.fill(0xA5);
    request.context.qvPath = qvPath_;
    request.downloadServer = "localhost";
    request.downloadPort = server_->port();
    request.downloadPath = "/files/f";
    request.targetFileName = std::move(target);
    request.completionEventId = 0x108004DF;
    request.encryptedSHA256 = Sha256(content);
    request.plaintextSHA256 = request.encryptedSHA256;
    request.universalFields = std::make_shared<QVUniversalFields>();
    return request;
  }
  // Runs one task to its end (bounded); the handler must be called exactly once.
  static Outcome Run(LFODownloadRequest request, double timeout = 10) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    TlsTesting::Once<std::shared_ptr<Outcome>> done;
    std::shared_ptr<LFODownloadTask> task;
    std::weak_ptr<LFODownloadTask> weak;
    task = LFODownloadTask::init(
        std::move(request), [&, calls](const LFODownloadRequest&, std::optional<LFODownloadError> error) {
          ++*calls;
          auto outcome = std::make_shared<Outcome>();
          outcome->error = std::move(error);
          // The group is left only after the handler returns.
          outcome->groupHeldDuringHandler = !weak.lock()->group().Wait(Platform::CurrentClock().DeadlineAfter(0));
          done.Set(outcome);
        });
    weak = task;
    task->setTimeout(timeout);
    task->resume();
    const auto hangBound = std::chrono::duration_cast<std::chrono::seconds>(TestSupport::kHangBound).count();
    EXPECT_TRUE(task->group().Wait(Platform::CurrentClock().DeadlineAfter(Platform::TicksFromSeconds(hangBound))))
        << "the task never left its group";
    auto outcome = done.Await(TestSupport::kHangBound);
    EXPECT_TRUE(outcome.has_value()) << "the handler never ran";
    EXPECT_EQ(calls->load(), 1);
    return outcome ? **outcome : Outcome{};
  }
  // Names in the install directory (the download's temporaries included).
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(qvPath_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string qvPath_;
  std::unique_ptr<LfoServer::Server> server_;
  std::unique_ptr<CloudTesting::CommsRecord> record_;
};

TEST_F(LFODownloadConcurrency, AFileMatchingBothDigestsIsWrittenWholeUnderItsName) {
  const Bytes content = Content(3 * LFODownloadTask::kReadChunk + 17);
  StartServer(Serving(content));
  const Outcome outcome = Run(Request(content));
  EXPECT_FALSE(outcome.error.has_value()) << Describe(*outcome.error);
  EXPECT_TRUE(outcome.groupHeldDuringHandler);
  EXPECT_EQ(ReadFile(fs::path(qvPath_) / "Qv_7.pkgenc"), content);
  EXPECT_EQ(Listing(), std::vector<std::string>{"Qv_7.pkgenc"}) << "no temporary left";

  const auto gets = server_->gets();
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].offset, 0u);
  EXPECT_EQ(gets[0].agentId, Bytes(16, 0xA5));
  EXPECT_EQ(gets[0].path, Bytes({'/', 'f', 'i', 'l', 'e', 's', '/', 'f'}));

  // An empty file is a file too; an existing target is replaced.
  server_->Stop();
  StartServer(Serving({}));
  EXPECT_FALSE(Run(Request({})).error.has_value());
  EXPECT_EQ(fs::file_size(fs::path(qvPath_) / "Qv_7.pkgenc"), 0u);
}

TEST_F(LFODownloadConcurrency, EveryAnswerThatGoesWrongFailsAndLeavesTheOldFileAlone) {
  const Bytes content = Content(100000);
  const Bytes old = Content(50, 9);
  struct Row {
    const char* name;
    std::function<void(Script&)> script;
    std::function<void(LFODownloadRequest&)> request;
    LFODownloadError expected;
    NtStatus status;
  };
  const std::vector<Row> rows = {
      {"plaintext digest differs", nullptr, [](LFODownloadRequest& r) { r.plaintextSHA256[0] ^= 1; },
       LFODownloadTaskError::of(Case::plaintextHashDoesNotMatch), NtStatus::unmatchedHash},
      {"encrypted digest differs", nullptr, [](LFODownloadRequest& r) { r.encryptedSHA256[5] ^= 1; },
       LFODownloadTaskError::of(Case::encryptedHashDoesNotMatch), NtStatus::unmatchedHash},
      {"offset 5", [](Script& s) { s.okOffset = 5; }, nullptr, LFODownloadTaskError::unexpectedNonzeroOffset(5),
       NtStatus::unsuccessful},
      {"get failure 7",
       [](Script& s) {
         s.files.clear();
         s.failureCode = 7;
         s.failureText = "gone \xFF";
       },
       nullptr, LFODownloadTaskError::lfoGetFailure(7, "gone \xEF\xBF\xBD"), NtStatus::cloudError},
      {"end during the header",
       [](Script& s) {
         s.fault = Script::Fault::closeAfterBytes;
         s.faultAt = Script::FaultAt::get;
         s.closeAfter = 5;
       },
       nullptr, LFODownloadTaskError::of(Case::unexpectedEOF), NtStatus::unsuccessful},
      {"end in the middle of the file",
       [](Script& s) {
         s.fault = Script::Fault::closeAfterBytes;
         s.faultAt = Script::FaultAt::get;
         s.closeAfter = 12 + 60000;
       },
       nullptr, LFODownloadTaskError::of(Case::unexpectedEOF), NtStatus::unsuccessful},
      {"message_size 4",
       [](Script& s) {
         s.fault = Script::Fault::announcedSize;
         s.faultAt = Script::FaultAt::get;
         s.announcedSize = 4;
       },
       nullptr, LFODownloadTaskError::of(Case::failedToParseMessageHeader), NtStatus::unsuccessful},
      {"get OK of 10 bytes",
       [](Script& s) {
         s.fault = Script::Fault::announcedSize;
         s.faultAt = Script::FaultAt::get;
         s.announcedSize = 10;
       },
       nullptr, LFODownloadTaskError::of(Case::failedToParseMessagePayload), NtStatus::unsuccessful},
      {"file above the cap",
       [](Script& s) {
         s.fault = Script::Fault::announcedSize;
         s.faultAt = Script::FaultAt::get;
         s.announcedSize = LFOGetOK::kFixedSize + kMaxGetData + 1;
       },
       nullptr, LFODownloadTaskError::of(Case::failedToParseMessagePayload), NtStatus::unsuccessful},
      {"huge size, then silence",
       [](Script& s) {
         s.fault = Script::Fault::hugeSize;
         s.faultAt = Script::FaultAt::get;
       },
       nullptr, LFODownloadTaskError::of(Case::failedToParseMessagePayload), NtStatus::unsuccessful},
      {"more bytes than the header says",
       [&](Script& s) {
         s.fault = Script::Fault::announcedSize;
         s.faultAt = Script::FaultAt::get;
         s.announcedSize = static_cast<std::uint32_t>(12 + content.size() - 1);
       },
       nullptr, LFODownloadTaskError::of(Case::encryptedHashDoesNotMatch), NtStatus::unmatchedHash},
      {"unknown magic",
       [](Script& s) {
         s.fault = Script::Fault::unknownMagic;
         s.faultAt = Script::FaultAt::get;
       },
       nullptr, LFODownloadTaskError::of(Case::failedToParseMessagePayload), NtStatus::unsuccessful},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Script script = Serving(content);
    if (row.script) row.script(script);
    StartServer(script);
    WriteFile(fs::path(qvPath_) / "Qv_7.pkgenc", old);
    LFODownloadRequest request = Request(content);
    if (row.request) row.request(request);
    // The real time-out, which no slow machine reaches: the expected error, and an end well before the
    // time-out, show the attempt was ended by its answer.
    const auto started = std::chrono::steady_clock::now();
    const Outcome outcome = Run(request, LFODownloadTask::kTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - started, TestSupport::kPromptBound) << "ended by its answer";
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(*outcome.error, row.expected) << Describe(*outcome.error);
    const auto result = LFODownloadTaskResult::init(outcome.error);
    EXPECT_EQ(result.status, row.status);
    if (row.status == NtStatus::cloudError) {
      EXPECT_EQ(result.errorText, "gone \xEF\xBF\xBD");
      EXPECT_EQ(result.cloudErrorCode, 7);
    }
    EXPECT_EQ(ReadFile(fs::path(qvPath_) / "Qv_7.pkgenc"), old) << "the old file stays";
    EXPECT_EQ(Listing(), std::vector<std::string>{"Qv_7.pkgenc"}) << "no temporary left";
    server_->Stop();
  }
}

TEST_F(LFODownloadConcurrency, AStalledServerEndsTheAttemptAtTheTimeOut) {
  const Bytes content = Content(200000);
  struct Row {
    const char* name;
    Script::Fault fault;
    std::size_t after;
  } rows[] = {{"silent after the request", Script::Fault::stall, 0},
              {"silent in the middle of the file", Script::Fault::stallAfterBytes, 12 + 70000}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Script script = Serving(content);
    script.fault = row.fault;
    script.faultAt = Script::FaultAt::get;
    script.closeAfter = row.after;
    script.connectionLimit = std::chrono::seconds(60);
    StartServer(script);
    const auto started = std::chrono::steady_clock::now();
    const Outcome outcome = Run(Request(content), 0.5);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(*outcome.error, LFODownloadError(Platform::Tls::TimedOutError())) << Describe(*outcome.error);
    EXPECT_TRUE(Listing().empty()) << "no temporary left";
    server_->Stop();
  }
}

TEST_F(LFODownloadConcurrency, TheExemptionEndsOnceTheRequestIsWrittenWhileTheAnswerIsOutstanding) {
  Script script = Serving(Content(10));
  script.fault = Script::Fault::stall;
  script.faultAt = Script::FaultAt::get;
  StartServer(script);
  const Platform::KernelSim::MorvekAgent::PortRule rule{true, 2, server_->port()};
  TlsTesting::Once<bool> done;
  auto task = LFODownloadTask::init(
      Request(Content(10)), [&](const LFODownloadRequest&, std::optional<LFODownloadError>) { done.Set(true); });
  task->setTimeout(30);
  EXPECT_TRUE(task->holdsContainmentExemption());
  EXPECT_TRUE(agent_->AllowedPorts().contains(rule));
  task->resume();
  ASSERT_TRUE(server_->WaitUntil([](const LfoServer::Counters& c) { return c.gets == 1; }, std::chrono::seconds(20)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((task->holdsContainmentExemption() || agent_->AllowedPorts().contains(rule)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(task->holdsContainmentExemption());
  EXPECT_FALSE(agent_->AllowedPorts().contains(rule));
  EXPECT_FALSE(done.IsSet()) << "the answer is still outstanding";
  server_->Stop();  // the stalled connection ends: the attempt fails
  EXPECT_TRUE(done.Await().has_value());
  EXPECT_TRUE(task->group().Wait(Platform::CurrentClock().DeadlineAfter(Platform::TicksFromSeconds(20))));
}

TEST_F(LFODownloadConcurrency, ALinkPlantedAtTheTargetIsReplacedNeverFollowed) {
  const Bytes content = Content(4096);
  StartServer(Serving(content));
  const fs::path outside = Platform::SystemPath("/outside");
  WriteFile(outside, content);  // even the right content behind a link does not count as present
  fs::create_symlink(outside, fs::path(qvPath_) / "Qv_7.pkgenc");
  EXPECT_FALSE(Request(content).targetFileExists());
  EXPECT_FALSE(Run(Request(content)).error.has_value());
  EXPECT_FALSE(fs::is_symlink(fs::path(qvPath_) / "Qv_7.pkgenc"));
  EXPECT_EQ(ReadFile(fs::path(qvPath_) / "Qv_7.pkgenc"), content);

  // The link's target is untouched by a download whose digest fails too.
  const Bytes precious = Content(77, 3);
  WriteFile(outside, precious);
  fs::remove(fs::path(qvPath_) / "Qv_7.pkgenc");
  fs::create_symlink(outside, fs::path(qvPath_) / "Qv_7.pkgenc");
  auto request = Request(content);
  request.plaintextSHA256[0] ^= 1;
  EXPECT_TRUE(Run(request).error.has_value());
  EXPECT_EQ(ReadFile(outside), precious);
  EXPECT_TRUE(fs::is_symlink(fs::path(qvPath_) / "Qv_7.pkgenc"));
}

class Completions {
 public:
  LFODownloadManager::CompletionHandler Handler(std::string tag) {
    return [this, tag](const LFODownloadRequest& request, const LFODownloadTaskResult& result) {
      std::lock_guard lock(mutex_);
      seen_.push_back({tag, request.attemptNumber, result});
      changed_.notify_all();
    };
  }
  struct Seen {
    std::string tag;
    std::uint64_t attempt;
    LFODownloadTaskResult result;
  };
  std::vector<Seen> WaitFor(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return seen_.size() >= count; });
    return seen_;
  }
  std::size_t Count() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
};

TEST_F(LFODownloadConcurrency, APresentTargetOrARefusedNameIsAnsweredAtOnceWithoutAConnection) {
  const Bytes content = Content(1000);
  StartServer(Serving(content));
  auto manager = LFODownloadManager::init();
  Completions completions;

  WriteFile(fs::path(qvPath_) / "Qv_7.pkgenc", content);
  manager->download(Request(content), completions.Handler("present"));
  ASSERT_EQ(completions.Count(), 1u) << "answered before download returned";

  const std::string names[] = {"../escape",      "a/b", "..", ".", "", std::string("x\0y", 3), std::string(256, 'n'),
                               "/Library/QV/abs"};
  for (const std::string& name : names) manager->download(Request(content, name), completions.Handler(name));
  const auto seen = completions.WaitFor(1 + std::size(names), std::chrono::seconds(1));
  ASSERT_EQ(seen.size(), 1 + std::size(names));
  EXPECT_EQ(seen[0].result, LFODownloadTaskResult{});
  for (std::size_t i = 1; i < seen.size(); ++i) {
    SCOPED_TRACE(seen[i].tag);
    EXPECT_EQ(seen[i].result.status, NtStatus::unsuccessful);
    EXPECT_NE(seen[i].result.errorText.find("invalidTargetFileName"), std::string::npos) << seen[i].result.errorText;
  }
  EXPECT_EQ(server_->counters().connections, 0u);
  EXPECT_FALSE(fs::exists(Platform::SystemPath("/Library/escape")));
}

TEST_F(LFODownloadConcurrency, AFailingServerIsTriedFiveTimesAndOnlyTheLastOutcomeIsReported) {
  const Bytes content = Content(3000);
  StartServer(Serving(content));
  std::vector<Script> failures;
  for (std::uint16_t code = 1; code <= 5; ++code) {
    Script script;
    script.failureCode = code;
    script.failureText = "failure " + std::to_string(code);
    failures.push_back(script);
  }
  server_->QueueScripts(failures);
  auto manager = LFODownloadManager::init();
  manager->setTaskTimeout(10);
  Completions completions;
  manager->download(Request(content), completions.Handler("five"));
  auto seen = completions.WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].attempt, 5u);
  EXPECT_EQ(seen[0].result, (LFODownloadTaskResult{NtStatus::cloudError, "failure 5", 5}));
  EXPECT_EQ(server_->counters().gets, 5u);
  EXPECT_EQ(completions.WaitFor(2, std::chrono::seconds(1)).size(), 1u) << "one report only";
  EXPECT_FALSE(fs::exists(fs::path(qvPath_) / "Qv_7.pkgenc"));

  // Two failures, then the file: one report of success, from the third attempt.
  Script failure;
  failure.failureCode = 9;
  server_->QueueScripts({failure, failure});
  manager->download(Request(content), completions.Handler("third"));
  seen = completions.WaitFor(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].attempt, 3u);
  EXPECT_EQ(seen[1].result, LFODownloadTaskResult{});
  EXPECT_EQ(server_->counters().gets, 8u);
  EXPECT_EQ(ReadFile(fs::path(qvPath_) / "Qv_7.pkgenc"), content);
}

TEST_F(LFODownloadConcurrency, DownloadsRunOneAtATimeAndARetryQueuesBehindTheOthers) {
  const Bytes first = Content(5000, 1);
  const Bytes second = Content(6000, 2);
  // Server A stalls on the first attempt, then serves; server B serves at once.
  Script stalled = Serving(first);
  stalled.fault = Script::Fault::stall;
  stalled.faultAt = Script::FaultAt::get;
  stalled.connectionLimit = std::chrono::seconds(60);
  StartServer(Serving(first));
  server_->QueueScripts({stalled});
  const LFODownloadRequest a = Request(first, "a.bin");
  auto serverA = std::move(server_);
  StartServer(Serving(second));
  const LFODownloadRequest b = Request(second, "b.bin");
  LfoServer::Server* serverB = server_.get();

  auto manager = LFODownloadManager::init();
  // Long enough that the first attempt is still stalled when the test looks at server B, however
  // slowly the machine gets there.
  manager->setTaskTimeout(20);
  Completions completions;
  manager->download(a, completions.Handler("a"));
  manager->download(b, completions.Handler("b"));
  ASSERT_TRUE(serverA->WaitUntil([](const LfoServer::Counters& c) { return c.gets == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(serverB->counters().connections, 0u) << "the second download waits for the first task";
  const auto seen = completions.WaitFor(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].tag, "b") << "the retry of a went to the back of the queue";
  EXPECT_EQ(seen[1].tag, "a");
  EXPECT_EQ(seen[1].attempt, 2u);
  EXPECT_EQ(ReadFile(fs::path(qvPath_) / "a.bin"), first);
  EXPECT_EQ(ReadFile(fs::path(qvPath_) / "b.bin"), second);
  serverA->Stop();
}

TEST_F(LFODownloadConcurrency, AManagerLetGoOfWhileDownloadingEndsOnItsOwnThreadAndReportsOnce) {
  const Bytes content = Content(8000);
  Script script = Serving(content);
  script.fault = Script::Fault::stallAfterBytes;
  script.faultAt = Script::FaultAt::get;
  script.closeAfter = 100;
  script.connectionLimit = std::chrono::seconds(600);
  // Each attempt's time-out runs on the manual clock and passes only when the test moves it, once the
  // attempt has sent its get: a slow handshake never ends an attempt before it reached the server.
  Platform::ManualClock& clock = Testing::ProcessManualClock();
  Platform::ScopedCurrentClock scoped(clock);
  constexpr std::uint64_t kTimeoutSeconds = 30;
  StartServer(script);
  auto manager = LFODownloadManager::init();
  manager->setTaskTimeout(kTimeoutSeconds);
  std::weak_ptr<LFODownloadManager> weak = manager;
  Completions completions;
  manager->download(Request(content), completions.Handler("dropped"));
  ASSERT_TRUE(server_->WaitUntil([](const LfoServer::Counters& c) { return c.gets == 1; }, TestSupport::kHangBound));
  manager.reset();  // the queue's work holds it now
  // The clock moves past the time-out whenever a new attempt has sent its get, and again when nothing
  // came of that for a while (its wait for the answer may have begun only after the clock moved).
  std::size_t getsSeen = 0;
  auto quiet = std::chrono::steady_clock::now();
  const auto hang = std::chrono::steady_clock::now() + TestSupport::kHangBound;
  while (completions.Count() == 0 && std::chrono::steady_clock::now() < hang) {
    const std::size_t gets = server_->counters().gets;
    if (gets > getsSeen || std::chrono::steady_clock::now() - quiet > std::chrono::seconds(1)) {
      getsSeen = gets;
      quiet = std::chrono::steady_clock::now();
      clock.Advance(Platform::TicksFromSeconds(kTimeoutSeconds));
    }
    completions.WaitFor(1, std::chrono::milliseconds(10));
  }
  const auto seen = completions.WaitFor(1, TestSupport::kHangBound);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].attempt, 5u);
  EXPECT_EQ(seen[0].result.status, NtStatus::unsuccessful);
  EXPECT_TRUE(TestSupport::Eventually([&] { return weak.expired(); })) << "the last hold went with the work";
  EXPECT_TRUE(Listing().empty());
}

TEST_F(LFODownloadConcurrency, AStopEndsTheStalledAttemptAtOnceAndStartsNoOther) {
  const Bytes content = Content(200000);
  struct Row {
    const char* name;
    bool byProbe;  // else stop()
    bool letGo;    // the test drops its manager first: the last release happens on the manager's queue
  } rows[] = {{"stop()", false, false},
              {"stop(), manager let go of", false, true},
              {"the probe", true, false},
              {"the probe, manager let go of", true, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Silent in the middle of the file: the attempt has its temporary by then.
    Script script = Serving(content);
    script.fault = Script::Fault::stallAfterBytes;
    script.faultAt = Script::FaultAt::get;
    script.closeAfter = 12 + 70000;
    script.connectionLimit = std::chrono::seconds(600);
    StartServer(script);
    auto manager = LFODownloadManager::init();
    manager->setTaskTimeout(LFODownloadTask::kTimeout);  // the real time-out: only the stop can end it
    std::weak_ptr<LFODownloadManager> weak = manager;
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    const LFODownloadManager::StopProbe probe = [stopping] { return stopping->load(); };
    Completions completions;
    manager->download(Request(content, "a.bin"), completions.Handler("a"), probe);
    manager->download(Request(content, "b.bin"), completions.Handler("b"), probe);
    const auto appeared = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Listing().empty() && std::chrono::steady_clock::now() < appeared) std::this_thread::yield();
    ASSERT_EQ(Listing().size(), 1u) << "the stalled attempt's temporary";

    const auto started = std::chrono::steady_clock::now();
    LFOTest::StopManager(manager, *stopping, row.byProbe, row.letGo);
    const auto seen = completions.WaitFor(2, TestSupport::kPromptBound);
    EXPECT_LT(std::chrono::steady_clock::now() - started, TestSupport::kPromptBound);
    ASSERT_EQ(seen.size(), 2u);
    const auto cancelled = LFODownloadTaskResult::init(LFODownloadError(Platform::Tls::CancelledError()));
    EXPECT_EQ(seen[0].tag, "a");
    EXPECT_EQ(seen[0].attempt, 1u) << "no retry";
    EXPECT_EQ(seen[0].result, cancelled) << seen[0].result.description();
    EXPECT_EQ(seen[1].tag, "b");
    EXPECT_EQ(seen[1].attempt, 1u);
    EXPECT_EQ(seen[1].result, cancelled) << "the queued request is ended without a connection";
    EXPECT_EQ(server_->counters().connections, 1u);
    EXPECT_EQ(server_->counters().gets, 1u);
    EXPECT_TRUE(Listing().empty()) << "no temporary left";
    EXPECT_EQ(completions.WaitFor(3, std::chrono::milliseconds(200)).size(), 2u) << "one report each";
    if (row.letGo) {
      EXPECT_TRUE(LFOTest::GoneWithin(weak, std::chrono::seconds(10))) << "the last hold went with the work";
    } else if (!row.byProbe) {
      // A stopped manager answers later requests at once, without a connection.
      Completions later;
      manager->download(Request(content, "c.bin"), later.Handler("c"));
      const auto after = later.WaitFor(1, std::chrono::seconds(10));
      ASSERT_EQ(after.size(), 1u);
      EXPECT_EQ(after[0].result, cancelled);
      EXPECT_EQ(server_->counters().connections, 1u);
    }
    server_->Stop();
  }
}

std::uint64_t RefusedDownloads() {
  for (const Statistics::LossRow& row : Statistics::LossRows()) {
    if (row.row == "Downloads Refused") return row.count;
  }
  ADD_FAILURE() << "no statistics row for refused downloads";
  return 0;
}

// A server that takes the get and then says nothing for ten minutes: only a stop ends its download.
Script StalledAtGet(const Bytes& content) {
  Script script;
  script.files["/files/f"] = content;
  script.fault = Script::Fault::stall;
  script.faultAt = Script::FaultAt::get;
  script.connectionLimit = std::chrono::seconds(600);
  return script;
}

// Behind a stalled download, the requests past the bound in number or in bytes are answered at once
// as refused, make no connection and are counted; those taken are still reported once each (here
// cancelled by the stop). A retry is no new download: with room for one, a failing download is still
// tried five times.
TEST_F(LFODownloadConcurrency, RequestsPastEitherBoundAreAnsweredRefusedAtOnceAndCounted) {
  const Bytes content = Content(4000);
  StartServer(StalledAtGet(content));
  const LFODownloadRequest small = Request(content, "s.bin");
  LFODownloadRequest large = Request(content, "l.bin");
  large.downloadPath.append(8192, 'p');
  const std::size_t smallBytes = LFODownloadManager::Footprint(small);
  struct Row {
    const char* name;
    std::size_t downloads, bytes;
    std::vector<bool> large;    // the requests in order: large or small
    std::vector<bool> refused;  // which of them the bounds refuse
  } rows[] = {
      {"in number", 3, 1 << 20, {false, false, true, false, false}, {false, false, false, true, true}},
      {"in bytes", 100, 3 * smallBytes, {false, false, true, false, false}, {false, false, true, false, true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto manager = LFODownloadManager::init();
    manager->setTaskTimeout(LFODownloadTask::kTimeout);
    manager->setBounds(row.downloads, row.bytes);
    const std::uint64_t refusedBefore = RefusedDownloads();
    const std::uint64_t getsBefore = server_->counters().gets;
    Completions completions;
    std::size_t refused = 0;
    for (std::size_t i = 0; i < row.large.size(); ++i) {
      const std::size_t before = completions.Count();
      manager->download(row.large[i] ? large : small, completions.Handler(std::to_string(i)));
      if (i == 0) {
        ASSERT_TRUE(server_->WaitUntil([&](const LfoServer::Counters& c) { return c.gets == getsBefore + 1; },
                                       std::chrono::seconds(20)));
      }
      EXPECT_EQ(completions.Count() - before, row.refused[i] ? 1u : 0u) << "request " << i;
      refused += row.refused[i] ? 1 : 0;
    }
    const auto answered = completions.WaitFor(refused, std::chrono::seconds(0));
    ASSERT_EQ(answered.size(), refused);
    for (const auto& seen : answered) {
      EXPECT_TRUE(row.refused[std::stoul(seen.tag)]) << seen.tag;
      EXPECT_EQ(seen.result, LFODownloadManager::refusedResult());
      EXPECT_EQ(seen.result.status, NtStatus::unsuccessful);
    }
    EXPECT_EQ(RefusedDownloads() - refusedBefore, refused);
    manager->stop();
    const auto seen = completions.WaitFor(row.large.size(), TestSupport::kHangBound);
    ASSERT_EQ(seen.size(), row.large.size()) << "each request is reported once";
    EXPECT_EQ(completions.WaitFor(row.large.size() + 1, std::chrono::milliseconds(200)).size(), row.large.size());
    EXPECT_EQ(server_->counters().gets, getsBefore + 1) << "only the first reached the server";
  }

  SCOPED_TRACE("retries");
  server_->Stop();
  StartServer(Serving(content));  // every attempt fails: the digests never match
  auto manager = LFODownloadManager::init();
  manager->setBounds(1, 1 << 20);
  Completions completions;
  LFODownloadRequest mismatched = Request(content);
  mismatched.encryptedSHA256.assign(32, 0);
  manager->download(mismatched, completions.Handler("retried"));
  const auto seen = completions.WaitFor(1, TestSupport::kHangBound);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].attempt, 5u);
  EXPECT_EQ(seen[0].result.status, NtStatus::unmatchedHash);
  EXPECT_EQ(server_->counters().gets, 5u);
}

// Thousands of downloads wait behind a stalled one when the stop comes, by stop() or by the probe: the
// stalled one is cancelled at once, the waiting ones are settled together with one log line, and each
// is reported once, cancelled, in the order asked, without a connection.
TEST_F(LFODownloadConcurrency, AStopSettlesThousandsOfWaitingDownloadsTogether) {
  constexpr std::size_t kWaiting = 3000;
  const Bytes content = Content(4000);
  for (const bool byProbe : {false, true}) {
    SCOPED_TRACE(byProbe ? "the probe" : "stop()");
    StartServer(StalledAtGet(content));
    auto manager = LFODownloadManager::init();
    manager->setTaskTimeout(LFODownloadTask::kTimeout);
    manager->setBounds(kWaiting + 1, 64 << 20);
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    const LFODownloadManager::StopProbe probe = [stopping] { return stopping->load(); };
    Completions completions;
    manager->download(Request(content, "first.bin"), completions.Handler("first"), probe);
    ASSERT_TRUE(server_->WaitUntil([](const LfoServer::Counters& c) { return c.gets == 1; }, std::chrono::seconds(20)));
    for (std::size_t i = 0; i < kWaiting; ++i) {
      manager->download(Request(content, "w" + std::to_string(i)), completions.Handler(std::to_string(i)), probe);
    }
    ASSERT_EQ(completions.Count(), 0u) << "all taken";
    CloudTesting::CapturedLog log;
    LFOTest::StopManager(manager, *stopping, byProbe, false);
    const auto seen = completions.WaitFor(kWaiting + 1, TestSupport::kHangBound);
    ASSERT_EQ(seen.size(), kWaiting + 1) << "not every download was settled";
    const auto cancelled = LFODownloadTaskResult::init(LFODownloadError(Platform::Tls::CancelledError()));
    EXPECT_EQ(seen[0].tag, "first");
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].result, cancelled) << seen[i].tag;
      if (i > 0) EXPECT_EQ(seen[i].tag, std::to_string(i - 1));
    }
    EXPECT_EQ(completions.WaitFor(kWaiting + 2, std::chrono::milliseconds(200)).size(), kWaiting + 1)
        << "one report each";
    std::size_t settledLines = 0, perItemLines = 0;
    for (const std::string& message : log.Messages()) {
      if (message.rfind("Stopping: " + std::to_string(kWaiting) + " waiting downloads cancelled", 0) == 0)
        ++settledLines;
      if (message.find("no download task") != std::string::npos) ++perItemLines;
    }
    EXPECT_EQ(settledLines, 1u) << "the waiting downloads are settled with one line";
    EXPECT_EQ(perItemLines, 0u);
    EXPECT_EQ(server_->counters().connections, 1u);
    server_->Stop();
  }
}

}  // namespace
