#include "CoreUtils/Log.h"
#include "CoreUtils/QVMNSLogger.h"
#include "CoreUtils/QVMOSLogConfigProfile.h"
#include "CoreUtils/QVMOSLogger.h"
#include "CoreUtils/QVMTTYLogger.h"
#include "LoggingTestSupport.h"
#include "Platform/UnifiedLog/UnifiedLog.h"
#include "Tests/Platform/Root/TemporaryRoot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using Platform::UnifiedLog::Entry;
using Platform::UnifiedLog::Type;

class LogSinksConcurrency : public SharedLoggingFixture {
 protected:
  void SetUp() override {
    SharedLoggingFixture::SetUp();
    fs::create_directories(root / "Library/Preferences/Logging/Subsystems");
  }

  static void LogAllLevels() {
    Log::error("e");
    Log::warn("w");
    Log::info("i");
    Log::debug("d");
    QVMLogging::logMessage("odd", true, QVMLogFlagError | QVMLogFlagInfo, std::nullopt, 0, std::nullopt);
    QVMLogging::flush();
  }

  TemporaryRoot root;
};

// Points a descriptor at a temporary file for the life of the object.
class Redirect {
 public:
  explicit Redirect(int fd)
      : fd_(fd), path_(fs::temp_directory_path() / ("qv-fd-" + std::to_string(::getpid()) + "-" + std::to_string(fd))) {
    std::fflush(nullptr);
    saved_ = ::dup(fd);
    const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, fd);
    ::close(file);
  }
  ~Redirect() {
    Restore();
    fs::remove(path_);
  }
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  std::string Contents() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  int fd_;
  fs::path path_;
  int saved_ = -1;
};

TEST_F(LogSinksConcurrency, TerminalSplitsLevelsAndLeavesStdoutOpen) {
  Redirect out(STDOUT_FILENO);
  Redirect err(STDERR_FILENO);
  {
    auto tty = QVMTTYLogger::init();
    EXPECT_EQ(tty->loggingQueue()->Label(), "com.quorvantine.logging.tty");
    QVMLogging::addLogger(tty);
    LogAllLevels();
    QVMLogging::removeAllLoggers();
    QVMLogging::flush();
  }
  // The logger is gone; the process's own descriptor 1 must still work.
  EXPECT_NE(::fcntl(STDOUT_FILENO, F_GETFD), -1);
  EXPECT_EQ(::write(STDOUT_FILENO, "after\n", 6), 6);
  out.Restore();
  err.Restore();
  EXPECT_EQ(out.Contents(), "i\nd\nafter\n");
  EXPECT_EQ(err.Contents(), "e\nw\n");
}

// Standard output a pipe whose reader stopped reading: once it is full, the terminal sink drops what it
// cannot write instead of holding up the logging queue, so an error logged synchronously still returns
// and reaches standard error. What the pipe took is whole lines, in order.
TEST_F(LogSinksConcurrency, TerminalDropsWhatAStalledReaderDoesNotTake) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  const int savedOut = ::dup(STDOUT_FILENO);
  ::dup2(pipeFds[1], STDOUT_FILENO);
  auto tty = QVMTTYLogger::init();
  ::dup2(savedOut, STDOUT_FILENO);
  ::close(savedOut);
  ::close(pipeFds[1]);
  Redirect err(STDERR_FILENO);
  QVMLogging::addLogger(tty);

  constexpr int kLines = 2000;  // far more than a pipe holds
  auto line = [](int i) { return "line " + std::to_string(i) + " " + std::string(100, 'x'); };
  auto logged = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) Log::debug(line(i));
    Log::error("still answered");
    QVMLogging::flush();
  });
  const bool returned = logged.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "logging waited for the stalled reader";

  // Reads what the pipe holds (everything, once the logging returned; else it frees the stuck sink).
  std::string taken;
  ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
  for (char buffer[4096];;) {
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n > 0) {
      taken.append(buffer, static_cast<std::size_t>(n));
    } else if (returned || logged.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) {
      break;
    }
  }
  logged.wait();
  QVMLogging::removeAllLoggers();
  QVMLogging::flush();
  ::close(pipeFds[0]);
  err.Restore();

  EXPECT_EQ(err.Contents(), "still answered\n");
  EXPECT_GT(tty->droppedLines(), 0u);
  std::string expected;
  for (int i = 0; expected.size() < taken.size(); ++i) expected += line(i) + "\n";
  EXPECT_EQ(taken, expected);
  EXPECT_LT(taken.size(), std::size_t{kLines} * line(0).size());
}

TEST_F(LogSinksConcurrency, UnifiedLogTypesFollowTheProfile) {
  struct Case {
    std::optional<std::uint64_t> enable;  // none: no profile file
    std::vector<std::pair<Type, std::string>> expected;
  };
  const Case cases[] = {
      {std::nullopt, {{Type::Error, "e"}, {Type::Default, "w"}, {Type::Default, "i"}}},
      {1, {{Type::Error, "e"}, {Type::Default, "w"}, {Type::Default, "i"}}},
      {3, {{Type::Error, "e"}, {Type::Default, "w"}, {Type::Default, "i"}, {Type::Debug, "d"}}},
  };
  for (const Case& c : cases) {
    fs::remove(QVMOSLogConfigProfile::logConfigProfileFilepathForSubsystem("com.quorvantine.test"));
    if (c.enable) {
      auto profile = QVMOSLogConfigProfile::logConfigProfileWithSubsystem("com.quorvantine.test");
      profile->setObject(QVMOSLogLevel::initWithEnable(*c.enable, *c.enable), QVMOSLogConfigurationCategoryDefault);
      ASSERT_TRUE(profile->writeToDiskWithError());
    }
    Platform::UnifiedLog::Capture capture;
    auto os = QVMOSLogger::initWithSubsystem("com.quorvantine.test", "general");
    EXPECT_EQ(os->loggingQueue()->Label(), "com.quorvantine.logging.os_log");
    QVMLogging::addLogger(os);
    LogAllLevels();
    QVMLogging::removeAllLoggers();
    QVMLogging::flush();
    std::vector<std::pair<Type, std::string>> seen;
    for (const Entry& e : capture.Entries()) {
      EXPECT_EQ(e.kind, Entry::Kind::UnifiedLog);
      EXPECT_EQ(e.subsystem, "com.quorvantine.test");
      EXPECT_EQ(e.category, "general");
      seen.emplace_back(e.type, e.text);
    }
    EXPECT_EQ(seen, c.expected) << (c.enable ? *c.enable : 99);
  }
}

TEST_F(LogSinksConcurrency, NSLogTakesEveryRecord) {
  Platform::UnifiedLog::Capture capture;
  auto ns = QVMNSLogger::init();
  EXPECT_EQ(ns->loggingQueue()->Label(), "com.quorvantine.logging.NSLog");
  QVMLogging::addLogger(ns);
  LogAllLevels();
  std::vector<std::string> texts;
  for (const Entry& e : capture.Entries()) {
    EXPECT_EQ(e.kind, Entry::Kind::NSLog);
    texts.push_back(e.text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"e", "w", "i", "d", "odd"}));
}

}  // namespace
