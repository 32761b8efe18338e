#include "CoreUtils/Log.h"
#include "CoreUtils/QVMDefaultLogFormatter.h"
#include "CoreUtils/QVMFileInfoFormatter.h"
#include "CoreUtils/QVMLogging.h"
#include "LoggingTestSupport.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Dispatch/Dispatch.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include "Tests/Support/HangBound.h"

namespace {

using Line = RecordingLogger::Line;

class LoggingConcurrency : public SharedLoggingFixture {};

TEST_F(LoggingConcurrency, WithoutLoggersEveryLevelReturns) {
  Log::info("nobody listens");
  Log::error("nobody listens either");
  QVMLogging::flush();
  EXPECT_TRUE(QVMLogging::loggers().empty());
}

TEST_F(LoggingConcurrency, AnErrorAfterAnAsyncMessageFindsBothDelivered) {
  auto sink = std::make_shared<RecordingLogger>();
  QVMLogging::addLogger(sink);
  for (int round = 0; round < 20; ++round) {
    QVM_LOG_INFO("info %d", round);
    QVM_LOG_ERROR("error %d", round);
    // The error call returns only once it is written, and the earlier message went first.
    const auto lines = sink->Lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * round + 2));
    EXPECT_EQ(lines[lines.size() - 2], (Line{QVMLogFlagInfo, "info " + std::to_string(round)}));
    EXPECT_EQ(lines.back(), (Line{QVMLogFlagError, "error " + std::to_string(round)}));
  }
}

// While the sinks do not keep up, the asynchronous messages waiting for them are bounded in number
// and in bytes: the ones past the bound are dropped and counted, and an error still reaches the sinks
// (its caller waits for it instead of queueing it).
TEST_F(LoggingConcurrency, WaitingMessagesAreBoundedInNumberAndBytesAndTheDroppedCounted) {
  const struct {
    const char* name;
    std::size_t size;  // of each message's text
    std::uint64_t logged;
    std::uint64_t held;  // by the queue's bound
  } cases[] = {
      {"many small", 10, QVMLogging::kMaxQueuedMessages + 900, QVMLogging::kMaxQueuedMessages},
      {"fewer large", 65536 - QVMLogging::kQueuedMessageBytes, 100, QVMLogging::kMaxQueuedBytes / 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<RecordingLogger>();
    QVMLogging::addLogger(sink);
    sink->Hold();
    const std::uint64_t droppedBefore = QVMLogging::droppedMessages();
    for (std::uint64_t i = 0; i < c.logged; ++i) {
      QVMLogging::logMessage(std::string(c.size, 'w'), true, QVMLogFlagWarn, std::nullopt, 0, std::nullopt);
    }
    EXPECT_EQ(QVMLogging::droppedMessages() - droppedBefore, c.logged - c.held);
    sink->WaitUntilEntered(1);
    std::thread error([] { Log::error("written all the same"); });
    sink->Release();
    error.join();
    QVMLogging::flush();
    const std::vector<std::string> texts = sink->Texts();
    ASSERT_EQ(texts.size(), c.held + 1);
    EXPECT_EQ(texts.back(), "written all the same");
    // Once written, the queue takes messages again.
    Log::warn("after the flood");
    QVMLogging::flush();
    EXPECT_EQ(sink->Texts().back(), "after the flood");
    EXPECT_EQ(QVMLogging::droppedMessages() - droppedBefore, c.logged - c.held);
    SharedLoggingFixture::Reset();
  }
}

TEST_F(LoggingConcurrency, EachSinkAppliesItsOwnMask) {
  auto errorsOnly = std::make_shared<RecordingLogger>("com.quorvantine.logging.test.errors");
  auto everything = std::make_shared<RecordingLogger>("com.quorvantine.logging.test.all");
  errorsOnly->setLoggingLevel(1);
  everything->setLoggingLevel(15);
  QVMLogging::addLogger(errorsOnly);
  QVMLogging::addLogger(everything);
  Log::debug("d");
  Log::info("i");
  Log::warn("w");
  Log::error("e");
  QVMLogging::flush();
  EXPECT_EQ(errorsOnly->Texts(), std::vector<std::string>{"e"});
  EXPECT_EQ(everything->Texts(), (std::vector<std::string>{"d", "i", "w", "e"}));
  EXPECT_EQ(QVMLogging::loggers().size(), 2u);
  QVMLogging::removeLogger(errorsOnly);
  EXPECT_EQ(QVMLogging::loggers(), std::vector<std::shared_ptr<QVMLogger>>{everything});
}

struct CountingObject {
  std::atomic<int>* calls;
  std::string description() const {
    ++*calls;
    return "object";
  }
};

TEST_F(LoggingConcurrency, LevelMaskFiltersBeforeAnySink) {
  auto sink = std::make_shared<RecordingLogger>();
  QVMLogging::addLogger(sink);
  QVMLogging::setLoggingLevel(QVMLogFlagError);
  EXPECT_EQ(QVMLogging::loggingLevel(), QVMLogFlagError);

  int produced = 0;
  Log::info([&] {
    ++produced;
    return std::string("dropped");
  });
  EXPECT_EQ(produced, 1);  // the front end builds its text before the level test

  std::atomic<int> described{0};
  QVM_LOG_INFO("%@", CountingObject{&described});
  EXPECT_EQ(described, 0);  // the format entry builds nothing for a disabled level
  QVM_LOG_ERROR("%@", CountingObject{&described});
  EXPECT_EQ(described, 1);
  QVMLogging::flush();
  EXPECT_EQ(sink->Texts(), std::vector<std::string>{"object"});

  QVMLogging::setLoggingLevel(0);
  Log::error("silenced");
  QVMLogging::flush();
  EXPECT_EQ(sink->Texts().size(), 1u);
}

TEST_F(LoggingConcurrency, QueuedMessagesKeepTheLevelTheyWereLoggedUnder) {
  auto sink = std::make_shared<RecordingLogger>();
  QVMLogging::addLogger(sink);
  sink->Hold();
  Log::info("first");
  sink->WaitUntilEntered(1);  // delivery is now blocked inside the sink
  Log::info("queued before the change");
  QVMLogging::setLoggingLevel(QVMLogFlagError);
  Log::info("after the change");
  sink->Release();
  QVMLogging::flush();
  EXPECT_EQ(sink->Texts(), (std::vector<std::string>{"first", "queued before the change"}));
}

TEST_F(LoggingConcurrency, SinksOfOneMessageRunConcurrently) {
  auto blocked = std::make_shared<RecordingLogger>("com.quorvantine.logging.test.blocked");
  auto free = std::make_shared<RecordingLogger>("com.quorvantine.logging.test.free");
  QVMLogging::addLogger(blocked);
  QVMLogging::addLogger(free);
  blocked->Hold();
  Log::info("both");
  blocked->WaitUntilEntered(1);
  free->WaitUntilEntered(1);  // would never return if the sinks ran one after the other
  blocked->Release();
  QVMLogging::flush();
  EXPECT_EQ(free->Texts(), std::vector<std::string>{"both"});
  EXPECT_EQ(blocked->Texts(), std::vector<std::string>{"both"});
}

// A sink that logs, reads the logger list and flushes from inside its own delivery.
class ReentrantLogger : public RecordingLogger {
 public:
  void logMessage(const QVMLogMessage& message) override {
    Log::error("from inside a sink");
    listed = QVMLogging::loggers().size();
    QVMLogging::flush();
    RecordingLogger::logMessage(message);
  }
  std::atomic<std::size_t> listed{0};
};

TEST_F(LoggingConcurrency, ASinkThatLogsDoesNotDeadlock) {
  auto sink = std::make_shared<ReentrantLogger>();
  QVMLogging::addLogger(sink);
  auto done = std::async(std::launch::async, [] {
    Log::error("outer");
    QVMLogging::flush();
  });
  if (done.wait_for(TestSupport::kHangBound) != std::future_status::ready) {
    ADD_FAILURE() << "logging from a sink deadlocked";
    std::abort();
  }
  EXPECT_EQ(sink->Texts(), std::vector<std::string>{"outer"});
  EXPECT_EQ(sink->listed, 1u);
}

TEST_F(LoggingConcurrency, RecordsMadeOnTheGlobalQueueShowTheirThreadName) {
  auto sink = std::make_shared<RecordingLogger>();
  QVMLogging::addLogger(sink);
  Platform::Dispatch::Group group;
  group.Async(Platform::Dispatch::GlobalQueue(), [] { Log::info("from the pool"); });
  group.Wait();
  QVMLogging::flush();
  const auto records = sink->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].queueLabel(), Platform::Dispatch::kGlobalQueueLabel);
  EXPECT_EQ(QVMThreadLabel(records[0]), records[0].threadName());
}

TEST_F(LoggingConcurrency, RecordsCarryTheCallersContext) {
  Platform::ManualClock clock;
  clock.SetWallTime(timespec{1591011902, 123456789});
  Platform::SetCurrentClock(&clock);
  const char* tz = std::getenv("TZ");
  const std::string savedTz = tz ? tz : "";
  setenv("TZ", "UTC-2", 1);
  tzset();

  auto sink = std::make_shared<RecordingLogger>();
  sink->setLogFormatter(QVMDefaultLogFormatter::initWithDebugInfoFormatter(std::make_shared<QVMFileInfoFormatter>()));
  QVMLogging::addLogger(sink);
  auto queue = Platform::Dispatch::Queue::CreateSerial("com.quorvantine.test.context");
  queue->Sync([] {
    pthread_setname_np(pthread_self(), "ctx-worker");
    QVMLogging::logWithOptions(QVMLogFlagWarn, false, "/src/Morvekd/Gateway.cpp", 42, "open", "value %d", 7);
  });
  QVMLogging::flush();

  Platform::SetCurrentClock(nullptr);
  if (tz) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  const auto records = sink->Records();
  ASSERT_EQ(records.size(), 1u);
  const QVMLogMessage& record = records[0];
  EXPECT_EQ(record.queueLabel(), "com.quorvantine.test.context");
  EXPECT_EQ(record.threadName(), "ctx-worker");
  EXPECT_EQ(record.timeval().tv_sec, 1591011902);
  EXPECT_EQ(record.timeval().tv_usec, 123456);
  EXPECT_EQ(record.timezone().tz_minuteswest, -120);
  EXPECT_EQ(record.processIdentifier(), ::getpid());
  EXPECT_EQ(record.processName(), program_invocation_short_name);
  EXPECT_EQ(sink->Texts()[0], "2020-06-01 13:45:02.123456+0200 " + std::string(program_invocation_short_name) + "[" +
                                  std::to_string(::getpid()) + ":" + std::to_string(record.threadID()) +
                                  ":com.quorvantine.test.context] (WARNING) [Gateway.cpp:42:open] value 7");
}

}  // namespace
