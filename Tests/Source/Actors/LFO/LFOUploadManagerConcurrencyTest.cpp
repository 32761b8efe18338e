// The manager's attempts against the loopback file server: retries follow the cloud's delay on the
// manual clock, failures follow at once, an attempt numbered above 9 is the last, uploads overlap (up to
// the bound on attempts in flight), an upload outlives the manager's owner, a stop ends stalled uploads
// at once, the bounds on what waits refuse and count, and a stop settles thousands waiting together.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include "Platform/Clock/Clock.h"
#include "Source/Core/Statistics/LossCounter.h"
#include "Tests/Source/Actors/LFO/StopTesting.h"
#include "Tests/Source/Actors/LFO/UploadFixture.h"
#include "Tests/Support/HangBound.h"
#include "Tests/Support/ProcessManualClock.h"

namespace {

using namespace UploadTest;
using Status = LFOUploadExtendedStatus;

class LFOUploadManagerConcurrency : public UploadFixture {
 protected:
  // The manager, recording when (on the current clock) and on which queue each attempt made its stream.
  std::shared_ptr<LFOUploadManager> Manager() {
    auto streams = Streams();
    return LFOUploadManager::make([this, streams](std::shared_ptr<const QVCommsConfiguration> config) {
      auto stream = streams(std::move(config));
      {
        std::lock_guard lock(attemptsLock_);
        attemptTicks_.push_back(Platform::CurrentClock().ContinuousTicks());
        attemptQueues_.push_back(Platform::Dispatch::Queue::CurrentLabel());
        attemptStreams_.push_back(stream);
      }
      attemptMade_.notify_all();
      return stream;
    });
  }
  // Waits (bounded, real time) until `count` attempts have made their streams.
  bool AttemptsReach(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(attemptsLock_);
    return attemptMade_.wait_for(lock, limit, [&] { return attemptTicks_.size() >= count; });
  }
  // Waits (bounded) until the stream of attempt `index` (from 0) is gone: its task went with it, after
  // handing its result on (and so after the manager scheduled what follows).
  bool AttemptGone(std::size_t index) {
    std::weak_ptr<LFOSessionStreamTask> stream;
    {
      std::lock_guard lock(attemptsLock_);
      if (index >= attemptStreams_.size()) return false;
      stream = attemptStreams_[index];
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stream.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return stream.expired();
  }
  // Runs one upload to its end (bounded).
  std::optional<LFOUploadEnding> Upload(LFOUploadManager& manager, LFOUploadRequest request) {
    TlsTesting::Once<LFOUploadEnding> done;
    manager.upload(std::move(request), std::chrono::seconds(0), [&done](LFOUploadEnding ending) { done.Set(ending); });
    auto ending = done.Await(TestSupport::kHangBound);
    EXPECT_TRUE(ending.has_value()) << "the upload never ended";
    EXPECT_EQ(done.ExtraCalls(), 0);
    return ending;
  }

  std::mutex attemptsLock_;
  std::condition_variable attemptMade_;
  std::vector<std::uint64_t> attemptTicks_;
  std::vector<std::string> attemptQueues_;
  std::vector<std::weak_ptr<LFOSessionStreamTask>> attemptStreams_;
};

TEST_F(LFOUploadManagerConcurrency, RetryAnswersAreFollowedAfterTheirDelayUntilAttemptTenThenFail) {
  Platform::ManualClock& clock = Testing::ProcessManualClock();
  Platform::ScopedCurrentClock scoped(clock);
  timeout_ = 600;
  Script script;
  script.putAnswer = Script::PutAnswer::retry;
  script.retryDelaySec = 5;
  StartServer(script);
  const Bytes content = Content(2000);
  auto manager = Manager();
  auto done = std::make_shared<TlsTesting::Once<LFOUploadEnding>>();
  manager->upload(Request(WriteFile(content), 1), std::chrono::seconds(0),
                  [done](LFOUploadEnding ending) { done->Set(std::move(ending)); });
  for (std::uint64_t attempt = 1; attempt < 10; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(AttemptsReach(attempt));
    ASSERT_TRUE(AttemptGone(attempt - 1));
    EXPECT_EQ(server_->counters().requests, attempt);
    clock.Advance(Platform::TicksFromSeconds(4));
    EXPECT_FALSE(AttemptsReach(attempt + 1, std::chrono::milliseconds(200))) << "started before its delay";
    clock.Advance(Platform::TicksFromSeconds(1));
    ASSERT_TRUE(AttemptsReach(attempt + 1));
  }
  const auto ending = done->Await(std::chrono::seconds(30));
  ASSERT_TRUE(ending.has_value());
  const auto* failed = std::get_if<Failed>(&*ending);
  ASSERT_NE(failed, nullptr) << Describe(*ending);
  EXPECT_EQ(failed->request.attemptNumber, 10);
  EXPECT_EQ(failed->extendedStatus, Status::requestTooManyRetries);
  EXPECT_EQ(failed->hash, Sha(content)) << "the last retry's hash";
  EXPECT_EQ(done->ExtraCalls(), 0);

  // Every wait begun on the manual clock (the streams' timers among them) ends before the clock goes.
  for (std::size_t i = 0; i < 10; ++i) EXPECT_TRUE(AttemptGone(i)) << i;
  std::weak_ptr<LFOUploadManager> weak = manager;
  manager.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(weak.expired());

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 10u);
  std::lock_guard lock(attemptsLock_);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].attemptNumber, i + 1);
    if (i > 0) EXPECT_EQ(attemptTicks_[i] - attemptTicks_[i - 1], Platform::TicksFromSeconds(5)) << i;
  }
  EXPECT_EQ(server_->counters().payloads, 0u);
}

TEST_F(LFOUploadManagerConcurrency, FailuresAreRetriedAtOnceAndAnAttemptAboveNineIsTheLast) {
  // Each attempt ends by its own failure: a stream time-out a slow handshake could reach would end one
  // with another status.
  timeout_ = 600;
  StartServer();
  struct Row {
    const char* name;
    std::uint16_t first;
    std::size_t attempts;
    std::uint16_t last;
  } rows[] = {{"attempt 0: 11 attempts", 0, 11, 10}, {"attempt 9: two", 9, 2, 10}, {"attempt 12: one", 12, 1, 12}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto before = server_->counters().connects;
    const auto ending = Upload(*Manager(), Request((dir_ / "missing").string(), row.first));
    ASSERT_TRUE(ending.has_value());
    const auto* failed = std::get_if<Failed>(&*ending);
    ASSERT_NE(failed, nullptr) << Describe(*ending);
    EXPECT_EQ(failed->request.attemptNumber, row.last);
    EXPECT_EQ(failed->extendedStatus, Status::putRequestFileOpenError);
    EXPECT_FALSE(failed->hash.has_value());
    EXPECT_EQ(server_->counters().connects - before, row.attempts);
  }
  EXPECT_EQ(server_->counters().requests, 0u);
}

TEST_F(LFOUploadManagerConcurrency, CompleteAndUnneededEndTheUploadAtTheirAttempt) {
  const Bytes content = Content(100000);
  const std::string path = WriteFile(content);
  StartServer();
  auto ending = Upload(*Manager(), Request(path, 4));
  ASSERT_TRUE(ending.has_value());
  const auto* complete = std::get_if<Complete>(&*ending);
  ASSERT_NE(complete, nullptr) << Describe(*ending);
  EXPECT_EQ(complete->request.attemptNumber, 4);
  EXPECT_EQ(server_->uploads().at(0).sha256, Sha(content).data());

  Script unneeded;
  unneeded.putAnswer = Script::PutAnswer::unneeded;
  unneeded.unneededReason = 5;
  StartServer(unneeded);
  ending = Upload(*Manager(), Request(path, 4));
  ASSERT_TRUE(ending.has_value());
  const auto* skipped = std::get_if<Unneeded>(&*ending);
  ASSERT_NE(skipped, nullptr) << Describe(*ending);
  EXPECT_EQ(skipped->reason, 5u);
  EXPECT_EQ(server_->counters().requests, 1u) << "not retried";
}

// Attempts start one at a time on the manager's queue, but the transfers overlap: four uploads are
// all in their payloads at once.
TEST_F(LFOUploadManagerConcurrency, UploadsOverlapWhileTheirAttemptsStartOnTheManagersQueue) {
  Script script;
  script.holdPayloadAfter = 1000;
  StartServer(script);
  auto manager = Manager();
  constexpr int kUploads = 4;
  std::vector<Bytes> contents;
  std::vector<std::shared_ptr<TlsTesting::Once<LFOUploadEnding>>> done;
  for (int i = 0; i < kUploads; ++i) {
    contents.push_back(Content(300000 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i)));
    done.push_back(std::make_shared<TlsTesting::Once<LFOUploadEnding>>());
    manager->upload(Request(WriteFile(contents.back(), "file" + std::to_string(i))), std::chrono::seconds(0),
                    [d = done.back()](LFOUploadEnding ending) { d->Set(std::move(ending)); });
  }
  EXPECT_TRUE(
      server_->WaitUntil([](const LfoServer::Counters& c) { return c.holding == kUploads; }, std::chrono::seconds(30)))
      << "the uploads did not run side by side";
  server_->ReleaseHolds();
  for (int i = 0; i < kUploads; ++i) {
    const auto ending = done[static_cast<std::size_t>(i)]->Await(std::chrono::seconds(60));
    ASSERT_TRUE(ending.has_value());
    EXPECT_NE(std::get_if<Complete>(&*ending), nullptr) << Describe(*ending);
  }
  std::set<Bytes> seen, sent;
  for (const auto& upload : server_->uploads()) seen.insert(upload.sha256);
  for (const auto& content : contents) sent.insert(Sha(content).data());
  EXPECT_EQ(seen, sent);
  std::lock_guard lock(attemptsLock_);
  for (const auto& label : attemptQueues_) EXPECT_EQ(label, LFOUploadManager::kQueueLabel);
}

// The owner lets the manager go while an upload is in its payload: the upload holds the manager, ends
// with its result, and the manager goes with the upload's last closure, on one of its queues.
TEST_F(LFOUploadManagerConcurrency, AnUploadOutlivesTheManagersOwnerAndTakesTheManagerWithIt) {
  Script script;
  script.holdPayloadAfter = 1000;
  StartServer(script);
  const Bytes content = Content(500000);
  auto manager = Manager();
  std::weak_ptr<LFOUploadManager> weak = manager;
  auto done = std::make_shared<TlsTesting::Once<LFOUploadEnding>>();
  manager->upload(Request(WriteFile(content)), std::chrono::seconds(0),
                  [done](LFOUploadEnding ending) { done->Set(std::move(ending)); });
  ASSERT_TRUE(
      server_->WaitUntil([](const LfoServer::Counters& c) { return c.holding == 1; }, std::chrono::seconds(30)));
  manager.reset();
  EXPECT_FALSE(weak.expired()) << "the upload in flight keeps its manager";
  server_->ReleaseHolds();
  const auto ending = done->Await(std::chrono::seconds(60));
  ASSERT_TRUE(ending.has_value());
  ASSERT_NE(std::get_if<Complete>(&*ending), nullptr) << Describe(*ending);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(weak.expired()) << "the manager outlived its last upload";
  EXPECT_EQ(server_->uploads().at(0).sha256, Sha(content).data());
}

// With the real time-outs, uploads that stall (a server that never answers, one that stops reading in
// the middle of the file, a retry answer with a long delay) end at once on a stop, by stop() or by the
// probe, each reported once as stopped, with no further attempt and nothing of theirs left; a manager
// let go of meanwhile goes with them.
TEST_F(LFOUploadManagerConcurrency, AStopEndsStalledUploadsAtOnceAndStartsNoOtherAttempt) {
  enum class Stall { silent, midFile, retryDelay };
  struct Row {
    const char* name;
    Stall stall;
    bool byProbe;  // else stop()
    bool letGo;    // the test drops its manager first: the last release happens on one of its queues
  } rows[] = {{"silent, stop()", Stall::silent, false, false},
              {"silent, probe, let go of", Stall::silent, true, true},
              {"mid-file, stop(), let go of", Stall::midFile, false, true},
              {"mid-file, probe", Stall::midFile, true, false},
              {"retry delay, stop(), let go of", Stall::retryDelay, false, true},
              {"retry delay, probe", Stall::retryDelay, true, false}};
  timeout_ = LFOSessionStreamTask::kTimeout;  // only the stop can end the stall
  const Bytes content = Content(4 << 20);
  const std::string path = WriteFile(content);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Script script;
    script.connectionLimit = std::chrono::seconds(600);
    if (row.stall == Stall::silent) {
      script.fault = Script::Fault::stall;
      script.faultAt = Script::FaultAt::connect;
    } else if (row.stall == Stall::midFile) {
      script.holdPayloadAfter = 100000;
    } else {
      script.putAnswer = Script::PutAnswer::retry;
      script.retryDelaySec = 600;
    }
    StartServer(script);
    {
      std::lock_guard lock(attemptsLock_);
      attemptStreams_.clear();
      attemptTicks_.clear();
    }
    auto manager = Manager();
    std::weak_ptr<LFOUploadManager> weak = manager;
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    const StopProbe probe = [stopping] { return stopping->load(); };
    std::vector<std::shared_ptr<TlsTesting::Once<LFOUploadEnding>>> done;
    for (int i = 0; i < 2; ++i) {
      done.push_back(std::make_shared<TlsTesting::Once<LFOUploadEnding>>());
      manager->upload(
          Request(path), std::chrono::seconds(0),
          [d = done.back()](LFOUploadEnding ending) { d->Set(std::move(ending)); }, probe);
    }
    const auto stalled = [&](const LfoServer::Counters& c) {
      if (row.stall == Stall::silent) return c.connects == 2;
      if (row.stall == Stall::midFile) return c.holding == 2;
      return c.requests == 2;
    };
    ASSERT_TRUE(server_->WaitUntil(stalled, std::chrono::seconds(30)));
    if (row.stall == Stall::retryDelay) ASSERT_TRUE(AttemptGone(0) && AttemptGone(1)) << "both retries wait";

    const auto started = std::chrono::steady_clock::now();
    LFOTest::StopManager(manager, *stopping, row.byProbe, row.letGo);
    for (const auto& d : done) {
      const auto ending = d->Await(TestSupport::kPromptBound);
      ASSERT_TRUE(ending.has_value()) << "the upload was not ended";
      const auto* failed = std::get_if<Failed>(&*ending);
      ASSERT_NE(failed, nullptr) << Describe(*ending);
      EXPECT_EQ(failed->extendedStatus, kStoppedStatus) << Describe(*ending);
      EXPECT_EQ(failed->request.attemptNumber, row.stall == Stall::retryDelay ? 2 : 1);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, TestSupport::kPromptBound);
    EXPECT_TRUE(AttemptGone(0) && AttemptGone(1)) << "the stalled streams were let go of";
    EXPECT_FALSE(AttemptsReach(3, std::chrono::milliseconds(300))) << "no further attempt";
    EXPECT_EQ(server_->counters().connections, 2u);
    for (const auto& d : done) EXPECT_EQ(d->ExtraCalls(), 0) << "one report each";
    if (row.letGo) {
      EXPECT_TRUE(LFOTest::GoneWithin(weak, std::chrono::seconds(10))) << "the manager went with its uploads";
    } else if (!row.byProbe) {
      // A stopped manager ends later uploads at once, without a connection.
      TlsTesting::Once<LFOUploadEnding> later;
      manager->upload(Request(path), std::chrono::seconds(0), [&later](LFOUploadEnding e) { later.Set(e); });
      const auto ending = later.Await(std::chrono::seconds(10));
      ASSERT_TRUE(ending.has_value());
      ASSERT_NE(std::get_if<Failed>(&*ending), nullptr);
      EXPECT_EQ(std::get<Failed>(*ending).extendedStatus, kStoppedStatus);
      EXPECT_EQ(server_->counters().connections, 2u);
    }
    server_->Stop();
  }
}

// A stop that comes after an attempt's retry answer was judged "not stopping" but before the retry is
// listed finds nothing to end: the retry must still not wait out the cloud's delay (holding the manager,
// and through the handler the bus, all that while). The probe, asked by the attempt's end on the
// stream's queue, stops the manager right then (its polls on the manager's queue do not).
TEST_F(LFOUploadManagerConcurrency, AStopRightAfterARetryAnswerEndsTheRetryAtOnce) {
  Script script;
  script.putAnswer = Script::PutAnswer::retry;
  script.retryDelaySec = 600;
  StartServer(script);
  auto manager = Manager();
  std::weak_ptr<LFOUploadManager> weak = manager;
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  const StopProbe probe = [weak, stopped] {
    if (Platform::Dispatch::Queue::CurrentLabel() == LFOUploadManager::kQueueLabel) return false;
    auto held = weak.lock();
    if (held && !stopped->exchange(true)) held->stop();
    return false;
  };
  auto done = std::make_shared<TlsTesting::Once<LFOUploadEnding>>();
  manager->upload(
      Request(WriteFile(Content(2000))), std::chrono::seconds(0),
      [done](LFOUploadEnding ending) { done->Set(std::move(ending)); }, probe);
  const auto ending = done->Await(std::chrono::seconds(10));
  ASSERT_TRUE(ending.has_value()) << "the retry waits out the cloud's delay after the stop";
  EXPECT_TRUE(stopped->load());
  const auto* failed = std::get_if<Failed>(&*ending);
  ASSERT_NE(failed, nullptr) << Describe(*ending);
  EXPECT_EQ(failed->extendedStatus, kStoppedStatus);
  EXPECT_EQ(failed->request.attemptNumber, 2);
  EXPECT_EQ(server_->counters().connections, 1u) << "no attempt after the stop";
  manager.reset();
  EXPECT_TRUE(LFOTest::GoneWithin(weak, std::chrono::seconds(10)));
  EXPECT_EQ(done->ExtraCalls(), 0);
}

// stop() and the probe racing each other, and the attempts they race with: every upload is reported
// exactly once, and stopped unless it ended before.
TEST_F(LFOUploadManagerConcurrency, StopAndTheProbeRacingEndEachUploadOnce) {
  Script script;
  script.holdPayloadAfter = 1000;
  script.connectionLimit = std::chrono::seconds(600);
  StartServer(script);
  timeout_ = LFOSessionStreamTask::kTimeout;
  const std::string path = WriteFile(Content(1 << 20));
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto manager = Manager();
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::shared_ptr<TlsTesting::Once<LFOUploadEnding>>> done;
    for (int i = 0; i < 3; ++i) {
      done.push_back(std::make_shared<TlsTesting::Once<LFOUploadEnding>>());
      manager->upload(
          Request(path), std::chrono::seconds(0),
          [d = done.back()](LFOUploadEnding ending) { d->Set(std::move(ending)); },
          [stopping] { return stopping->load(); });
    }
    // Some attempts are still to start, some in flight, when both stops come from two threads.
    std::thread prober([stopping] { stopping->store(true); });
    manager->stop();
    prober.join();
    for (const auto& d : done) {
      const auto ending = d->Await(std::chrono::seconds(10));
      ASSERT_TRUE(ending.has_value());
      ASSERT_NE(std::get_if<Failed>(&*ending), nullptr) << Describe(*ending);
      EXPECT_EQ(std::get<Failed>(*ending).extendedStatus, kStoppedStatus);
    }
    std::weak_ptr<LFOUploadManager> weak = manager;
    manager.reset();
    EXPECT_TRUE(LFOTest::GoneWithin(weak, std::chrono::seconds(10)));
    for (const auto& d : done) EXPECT_EQ(d->ExtraCalls(), 0);
  }
}

// stop() racing uploads handed in from another thread, some at once and some after a delay, while
// earlier ones wait for a retry: each upload is reported once, stopped, soon, and the manager goes.
TEST_F(LFOUploadManagerConcurrency, StopRacingNewUploadsAndWaitingRetriesEndsEachOnceAndSoon) {
  Script script;
  script.putAnswer = Script::PutAnswer::retry;
  // Long enough that only the stop can end a waiting retry, however slowly the rounds run.
  script.retryDelaySec = 600;
  StartServer(script);
  const std::string path = WriteFile(Content(1000));
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    auto manager = Manager();
    std::weak_ptr<LFOUploadManager> weak = manager;
    constexpr int kUploads = 8;
    std::vector<std::shared_ptr<TlsTesting::Once<LFOUploadEnding>>> done;
    for (int i = 0; i < kUploads; ++i) done.push_back(std::make_shared<TlsTesting::Once<LFOUploadEnding>>());
    std::atomic<int> handedIn{0};
    std::thread feeder([&, manager] {
      for (int i = 0; i < kUploads; ++i) {
        manager->upload(Request(path), std::chrono::seconds(i % 2 == 0 ? 0 : 600),
                        [d = done[i]](LFOUploadEnding ending) { d->Set(std::move(ending)); });
        handedIn.fetch_add(1);
        if (i == round) std::this_thread::yield();
      }
    });
    while (handedIn.load() < round) std::this_thread::yield();
    const auto started = std::chrono::steady_clock::now();
    manager->stop();
    feeder.join();
    for (const auto& d : done) {
      const auto ending = d->Await(TestSupport::kPromptBound);
      ASSERT_TRUE(ending.has_value()) << "an upload was not ended";
      ASSERT_NE(std::get_if<Failed>(&*ending), nullptr) << Describe(*ending);
      EXPECT_EQ(std::get<Failed>(*ending).extendedStatus, kStoppedStatus) << Describe(*ending);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, TestSupport::kPromptBound);
    manager.reset();
    EXPECT_TRUE(LFOTest::GoneWithin(weak, std::chrono::seconds(10))) << "the manager went with its uploads";
    for (const auto& d : done) EXPECT_EQ(d->ExtraCalls(), 0) << "one report each";
  }
}

std::uint64_t RefusedUploads() {
  for (const Statistics::LossRow& row : Statistics::LossRows()) {
    if (row.row == "Uploads Refused") return row.count;
  }
  ADD_FAILURE() << "no statistics row for refused uploads";
  return 0;
}

// A server that takes the connect and then says nothing for ten minutes: only a stop ends its upload.
Script StalledAtConnect() {
  Script script;
  script.fault = Script::Fault::stall;
  script.faultAt = Script::FaultAt::connect;
  script.connectionLimit = std::chrono::seconds(600);
  return script;
}

// With two places for attempts in flight, the uploads behind two stalled ones wait without a
// connection; the requests past the bound in number or in bytes are answered at once as Failed,
// refused, and counted; each upload taken is reported once (here stopped).
TEST_F(LFOUploadManagerConcurrency, UploadsPastEitherBoundAreRefusedAtOnceAndAtMostTwoRun) {
  timeout_ = LFOSessionStreamTask::kTimeout;
  StartServer(StalledAtConnect());
  const std::string path = WriteFile(Content(1000));
  const std::string longPath = WriteFile(Content(1000), std::string(200, 'l'));
  const std::size_t smallBytes = LFOUploadManager::Footprint(Request(path));
  struct Row {
    const char* name;
    std::size_t uploads, bytes;
    std::vector<bool> large;    // the requests in order: for the long name or the short one
    std::vector<bool> refused;  // which of them the bounds refuse
  } rows[] = {
      {"in number", 4, 1 << 20, {false, false, false, true, false, false}, {false, false, false, false, true, true}},
      {"in bytes",
       100,
       4 * smallBytes,
       {false, false, false, true, false, false},
       {false, false, false, true, false, true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(attemptsLock_);
      attemptStreams_.clear();
      attemptTicks_.clear();
    }
    const std::uint64_t connectsBefore = server_->counters().connects;
    const std::uint64_t refusedBefore = RefusedUploads();
    auto manager = Manager();
    manager->setBounds(row.uploads, row.bytes, 2);
    std::vector<std::shared_ptr<TlsTesting::Once<LFOUploadEnding>>> done;
    for (std::size_t i = 0; i < row.large.size(); ++i) {
      done.push_back(std::make_shared<TlsTesting::Once<LFOUploadEnding>>());
      manager->upload(Request(row.large[i] ? longPath : path), std::chrono::seconds(0),
                      [d = done.back()](LFOUploadEnding ending) { d->Set(std::move(ending)); });
      const auto ending = done.back()->Await(std::chrono::seconds(0));
      // Expectations, not assertions, up to the stop: a manager left running would outlive the test.
      EXPECT_EQ(ending.has_value(), row.refused[i]) << "request " << i << " answered at once only when refused";
      if (ending) {
        const auto* failed = std::get_if<Failed>(&*ending);
        EXPECT_TRUE(failed != nullptr && failed->extendedStatus == kRefusedStatus) << Describe(*ending);
        if (failed != nullptr) EXPECT_EQ(failed->request.attemptNumber, 1);
      }
    }
    EXPECT_EQ(RefusedUploads() - refusedBefore,
              static_cast<std::uint64_t>(std::count(row.refused.begin(), row.refused.end(), true)));
    EXPECT_TRUE(server_->WaitUntil([&](const LfoServer::Counters& c) { return c.connects == connectsBefore + 2; },
                                   std::chrono::seconds(30)));
    EXPECT_FALSE(AttemptsReach(3, std::chrono::milliseconds(300))) << "a third attempt ran beside two stalled ones";
    manager->stop();
    for (std::size_t i = 0; i < done.size(); ++i) {
      const auto ending = done[i]->Await(TestSupport::kHangBound);
      ASSERT_TRUE(ending.has_value()) << "upload " << i << " was not ended";
      const auto* failed = std::get_if<Failed>(&*ending);
      ASSERT_NE(failed, nullptr) << Describe(*ending);
      EXPECT_EQ(failed->extendedStatus, row.refused[i] ? kRefusedStatus : kStoppedStatus) << i;
      EXPECT_EQ(done[i]->ExtraCalls(), 0) << "one report each";
    }
    EXPECT_EQ(server_->counters().connects, connectsBefore + 2) << "the waiting uploads made no connection";
  }
}

// Thousands of uploads wait behind two stalled ones when the stop comes, by stop() or by the probe:
// the stalled ones end at once, the waiting ones are settled together with one log line, and each is
// reported once, stopped, without a connection.
TEST_F(LFOUploadManagerConcurrency, AStopSettlesThousandsOfWaitingUploadsTogether) {
  constexpr std::size_t kUploads = 3000;
  timeout_ = LFOSessionStreamTask::kTimeout;
  StartServer(StalledAtConnect());
  const std::string path = WriteFile(Content(1000));
  for (const bool byProbe : {false, true}) {
    SCOPED_TRACE(byProbe ? "the probe" : "stop()");
    const std::uint64_t connectsBefore = server_->counters().connects;
    auto manager = Manager();
    manager->setBounds(kUploads, 64 << 20, 2);
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    const StopProbe probe = [stopping] { return stopping->load(); };
    // Held by the handlers, so a failed assertion leaves them nothing dangling.
    struct Endings {
      std::mutex lock;
      std::condition_variable changed;
      std::vector<std::optional<LFOUploadEnding>> endings = std::vector<std::optional<LFOUploadEnding>>(kUploads);
      std::size_t ended = 0, extra = 0;
    };
    auto state = std::make_shared<Endings>();
    for (std::size_t i = 0; i < kUploads; ++i) {
      manager->upload(
          Request(path), std::chrono::seconds(0),
          [state, i](LFOUploadEnding ending) {
            std::lock_guard guard(state->lock);
            if (state->endings[i]) {
              ++state->extra;
              return;
            }
            state->endings[i] = std::move(ending);
            ++state->ended;
            state->changed.notify_all();
          },
          probe);
    }
    ASSERT_TRUE(server_->WaitUntil([&](const LfoServer::Counters& c) { return c.connects == connectsBefore + 2; },
                                   std::chrono::seconds(30)));
    CloudTesting::CapturedLog log;
    LFOTest::StopManager(manager, *stopping, byProbe, false);
    {
      std::unique_lock guard(state->lock);
      ASSERT_TRUE(state->changed.wait_for(guard, TestSupport::kHangBound, [&] { return state->ended == kUploads; }))
          << state->ended << " of " << kUploads << " uploads settled";
      for (const auto& ending : state->endings) {
        const auto* failed = std::get_if<Failed>(&*ending);
        ASSERT_NE(failed, nullptr) << Describe(*ending);
        EXPECT_EQ(failed->extendedStatus, kStoppedStatus);
      }
    }
    manager.reset();
    std::size_t settledLines = 0;
    for (const std::string& message : log.Messages()) {
      if (message.rfind("Stopping: " + std::to_string(kUploads - 2) + " waiting uploads ended", 0) == 0) ++settledLines;
    }
    EXPECT_EQ(settledLines, 1u) << "the waiting uploads are settled with one line";
    EXPECT_EQ(server_->counters().connects, connectsBefore + 2) << "the waiting uploads made no connection";
    std::lock_guard guard(state->lock);
    EXPECT_EQ(state->extra, 0u) << "one report each";
  }
}

}  // namespace
