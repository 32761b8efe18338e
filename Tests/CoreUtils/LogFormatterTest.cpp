#include "CoreUtils/QVMDefaultLogFormatter.h"
#include "CoreUtils/QVMFileInfoFormatter.h"
#include "CoreUtils/QVMGlobalQueueLabel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

// 2020-06-01 11:45:02 UTC.
constexpr std::int64_t kSeconds = 1591011902;

class LogFormatterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) savedTz = tz;
    hadTz = tz != nullptr;
    setenv("TZ", "UTC-2", 1);  // two hours east of Greenwich, no daylight saving
    tzset();
  }
  void TearDown() override {
    if (hadTz) {
      setenv("TZ", savedTz.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  static std::shared_ptr<const QVMLogMessage> Record(QVMLogFlagOptions flags, std::string queueLabel,
                                                     std::optional<std::string> threadName,
                                                     std::optional<std::string> file = std::nullopt,
                                                     std::optional<std::string> function = std::nullopt) {
    return QVMLogMessage::initWithMessage("hello", flags, std::move(file), 88, std::move(function),
                                          static_cast<double>(kSeconds) + 0.123456, QVMTimeval{kSeconds, 123456},
                                          QVMTimezone{-120, 0}, 4242, std::move(threadName), std::move(queueLabel),
                                          "morvekd", 77);
  }

  std::string savedTz;
  bool hadTz = false;
};

TEST_F(LogFormatterTest, DefaultLineLayout) {
  const std::string global(QVMGlobalQueueLabelPrefix());
  struct Case {
    QVMLogFlagOptions flags;
    std::string queue;
    std::optional<std::string> thread;
    std::string expected;
  };
  const std::string time = "2020-06-01 13:45:02.123456+0200";
  const Case cases[] = {
      {QVMLogFlagError, "com.quorvantine.morvekd.simplestore", "t1",
       time + " morvekd[77:4242:com.quorvantine.morvekd.simplestore] (ERROR) hello"},
      {QVMLogFlagWarn, "q", std::nullopt, time + " morvekd[77:4242:q] (WARNING) hello"},
      {QVMLogFlagInfo, "q", std::nullopt, time + " morvekd[77:4242:q] (info) hello"},
      {QVMLogFlagDebug, "q", std::nullopt, time + " morvekd[77:4242:q] (debug) hello"},
      {QVMLogFlagError | QVMLogFlagInfo, "q", std::nullopt, time + " morvekd[77:4242:q] hello"},
      {16, "q", std::nullopt, time + " morvekd[77:4242:q] hello"},
      // Outside any queue the empty label still gets its colon.
      {QVMLogFlagInfo, "", "main", time + " morvekd[77:4242:] (info) hello"},
      // Global concurrent queues show the thread name, or nothing when the thread has none.
      {QVMLogFlagInfo, global, "worker-3", time + " morvekd[77:4242:worker-3] (info) hello"},
      {QVMLogFlagInfo, global, std::nullopt, time + " morvekd[77:4242] (info) hello"},
      {QVMLogFlagInfo, "com.quorvantine.high-priority", "hp", time + " morvekd[77:4242:hp] (info) hello"},
  };
  QVMDefaultLogFormatter formatter;
  for (const Case& c : cases) {
    EXPECT_EQ(formatter.formattedLogMessage(*Record(c.flags, c.queue, c.thread)), c.expected) << c.queue;
  }
}

TEST_F(LogFormatterTest, FileInfoPrefix) {
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> function;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "hello"},
      {std::nullopt, "start()", "[start()] hello"},
      {"/a/b/c", std::nullopt, "[c:88] hello"},
      {"/src/Morvekd/Main.cpp", "main", "[Main.cpp:88:main] hello"},
      {"Main.cpp", "main", "[Main.cpp:88:main] hello"},
  };
  QVMFileInfoFormatter formatter;
  for (const Case& c : cases) {
    EXPECT_EQ(formatter.formattedLogMessage(*Record(QVMLogFlagInfo, "q", std::nullopt, c.file, c.function)),
              c.expected);
  }
}

TEST_F(LogFormatterTest, DefaultFormatterWrapsTheFileInfoFormatter) {
  auto formatter = QVMDefaultLogFormatter::initWithDebugInfoFormatter(std::make_shared<QVMFileInfoFormatter>());
  EXPECT_EQ(formatter->formattedLogMessage(
                *Record(QVMLogFlagError, "com.quorvantine.logging", "t", "/x/Gateway.cpp", "open")),
            "2020-06-01 13:45:02.123456+0200 morvekd[77:4242:com.quorvantine.logging] (ERROR) "
            "[Gateway.cpp:88:open] hello");
}

}  // namespace
