// The logger while the process exits: each case runs in a child process (re-executed test program)
// that logs to standard error through the terminal sink and then calls exit; the parent reads what
// reached standard error.

#include "CoreUtils/QVMLogging.h"
#include "CoreUtils/QVMTTYLogger.h"
#include "Platform/Dispatch/Dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Logs one line from its destructor when armed. This one is constructed before the logger exists,
// so it is destroyed after the logger's exit flush has run.
struct LogsWhenDestroyed {
  const char* text = nullptr;
  ~LogsWhenDestroyed() {
    if (text != nullptr) QVM_LOG_WARN("%s", text);
  }
};
LogsWhenDestroyed gEarlyStatic;

int Count(const std::string& text, const std::string& what) {
  int count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// A sink that never returns from its first message.
class StuckLogger : public QVMAbstractLogger {
 public:
  StuckLogger() : QVMAbstractLogger("com.quorvantine.logging.test.stuck") {}
  void logMessage(const QVMLogMessage&) override {
    std::unique_lock lock(mutex_);
    never_.wait(lock, [] { return false; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable never_;
};

// A sink that takes a while over each message, as a terminal does on a loaded machine.
class SlowLogger : public QVMAbstractLogger {
 public:
  explicit SlowLogger(std::chrono::milliseconds perMessage)
      : QVMAbstractLogger("com.quorvantine.logging.test.slow"), perMessage_(perMessage) {}
  void logMessage(const QVMLogMessage& message) override {
    std::this_thread::sleep_for(perMessage_);
    const std::string line = message.message() + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }

 private:
  std::chrono::milliseconds perMessage_;
};

class LoggingExit : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LoggingExit, QueuedLinesAreWrittenBeforeTheProcessEnds) {
  EXPECT_EXIT(
      {
        QVMLogging::addLogger(QVMTTYLogger::init());
        for (int i = 0; i < 2000; ++i) QVM_LOG_WARN("queued line %d", i);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::Truly([](const std::string& err) {
        return Count(err, "queued line ") == 2000 && Count(err, "queued line 1999\n") == 1;
      }));
}

// Writing what was queued would take minutes (a sink that takes 100 ms over each line): the exit
// writes lines, in order, only as long as its bound allows, and then ends, however long the queue. The
// alarm is the hang bound: a process that waits for every line dies of it.
TEST_F(LoggingExit, ASlowSinkWritesQueuedLinesInOrderOnlyUntilTheExitsBound) {
  EXPECT_EXIT(
      {
        alarm(30);
        QVMLogging::addLogger(std::make_shared<SlowLogger>(std::chrono::milliseconds(100)));
        for (int i = 0; i < 2000; ++i) QVM_LOG_WARN("slow line %d", i);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::Truly([](const std::string& err) {
        const int written = Count(err, "slow line ");
        std::string inOrder;
        for (int i = 0; i < written; ++i) inOrder += "slow line " + std::to_string(i) + "\n";
        return written < 2000 && err.find(inOrder) != std::string::npos;
      }));
}

TEST_F(LoggingExit, LinesFromStaticDestructorsAreWritten) {
  EXPECT_EXIT(
      {
        QVMLogging::addLogger(QVMTTYLogger::init());
        // Made after the logger: destroyed before its exit flush.
        static LogsWhenDestroyed lateStatic;
        lateStatic.text = "from a late static";
        gEarlyStatic.text = "from an early static";
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      ::testing::AllOf(::testing::HasSubstr("from a late static\n"), ::testing::HasSubstr("from an early static\n")));
}

TEST_F(LoggingExit, ThreadsLoggingWhileTheProcessExitsUseALiveLogger) {
  EXPECT_EXIT(
      {
        QVMLogging::addLogger(QVMTTYLogger::init());
        std::atomic<bool> started{false};
        Platform::Dispatch::GlobalQueue()->Async([&started] {
          for (int i = 0;; ++i) {
            QVM_LOG_WARN("global queue line %d", i);
            started.store(true);
          }
        });
        while (!started.load()) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::HasSubstr("global queue line 0\n"));
}

TEST_F(LoggingExit, AStuckSinkDoesNotHangTheExit) {
  EXPECT_EXIT(
      {
        alarm(20);  // a hanging exit dies of SIGALRM instead of hanging the test
        QVMLogging::addLogger(std::make_shared<StuckLogger>());
        QVM_LOG_WARN("never written");
        QVM_LOG_WARN("queued behind it");
        gEarlyStatic.text = "logged after the flush gave up";
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
