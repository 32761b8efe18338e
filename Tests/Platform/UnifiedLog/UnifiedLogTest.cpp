#include "Platform/Clock/Clock.h"
#include "Platform/UnifiedLog/UnifiedLog.h"
#include "Tests/Platform/Root/TemporaryRoot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include "Tests/Support/HangBound.h"

namespace {

namespace fs = std::filesystem;
using namespace Platform::UnifiedLog;

class UnifiedLogTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root / "Library/Preferences/Logging/Subsystems"); }
  void WriteProfile(const std::string& subsystem, const std::string& dict) {
    std::ofstream(root / ("Library/Preferences/Logging/Subsystems/" + subsystem + ".plist"))
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" << dict << "</plist>\n";
  }
  static std::string Level(const std::string& enable) {
    return "<dict><key>Level</key><dict><key>Enable</key><string>" + enable + "</string></dict></dict>";
  }

  TemporaryRoot root;
};

// Writes through the unified log from its destructor when armed. Constructed before anything the
// unified log makes on first use, so destroyed after all of it.
struct WritesWhenDestroyed {
  bool armed = false;
  ~WritesWhenDestroyed() {
    if (!armed) return;
    Write("com.quorvantine.test.exit", "exit", Type::Error, "from a static destructor");
    Log::Default()->Write(Type::Error, "from a static destructor");
    (void)!write(STDERR_FILENO, "written at exit\n", 16);
  }
};
WritesWhenDestroyed gWritesAtExit;

TEST(UnifiedLogDeathTest, UsableFromStaticDestructors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Write("com.quorvantine.test.exit", "exit", Type::Error, "before exit");  // makes the caches and idents
        Log::Default()->Write(Type::Error, "before exit");
        gWritesAtExit.armed = true;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "written at exit");
}

// A profile is read through a descriptor that a program spawned meanwhile by another thread does not
// inherit. The profile is a FIFO here, so the read stays open until the test writes it; a child started
// during the read lists its descriptors.
TEST_F(UnifiedLogTest, ProfileReadIsNotInheritedByChildren) {
  const fs::path profile = root / "Library/Preferences/Logging/Subsystems/com.quorvantine.test.fifo.plist";
  ASSERT_EQ(mkfifo(profile.c_str(), 0600), 0);
  std::future<std::shared_ptr<const Log>> reading =
      std::async(std::launch::async, [] { return Log::Create("com.quorvantine.test.fifo", "c"); });
  const int writer = open(profile.c_str(), O_WRONLY | O_CLOEXEC);  // returns once the reader has it open
  ASSERT_GE(writer, 0);
  const fs::path listing = root / "child-fds";
  const std::string command = "ls -l /proc/$$/fd > '" + listing.string() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  const std::string profileText =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>DEFAULT-OPTIONS</key>" +
      Level("Debug") + "</dict></plist>\n";
  ASSERT_EQ(write(writer, profileText.data(), profileText.size()), static_cast<ssize_t>(profileText.size()));
  close(writer);
  ASSERT_EQ(reading.wait_for(TestSupport::kHangBound), std::future_status::ready);
  EXPECT_EQ(reading.get()->Level(), EnableLevel::Debug);  // the read itself worked
  std::stringstream fds;
  fds << std::ifstream(listing).rdbuf();
  EXPECT_NE(fds.str().find(" -> "), std::string::npos) << fds.str();  // the listing is there
  EXPECT_EQ(fds.str().find("com.quorvantine.test.fifo"), std::string::npos) << fds.str();
}

TEST_F(UnifiedLogTest, ProfileLevelsEnableTypes) {
  struct Case {
    std::string profile;  // empty: no file
    std::string category;
    bool info;
    bool debug;
  };
  const Case cases[] = {
      {"", "c", false, false},
      {"<dict><key>DEFAULT-OPTIONS</key>" + Level("Default") + "</dict>", "c", false, false},
      {"<dict><key>DEFAULT-OPTIONS</key>" + Level("Info") + "</dict>", "c", true, false},
      {"<dict><key>DEFAULT-OPTIONS</key>" + Level("Debug") + "</dict>", "c", true, true},
      // A category's own entry wins over the subsystem's default options.
      {"<dict><key>DEFAULT-OPTIONS</key>" + Level("Debug") + "<key>quiet</key>" + Level("Default") + "</dict>", "quiet",
       false, false},
      {"<dict><key>DEFAULT-OPTIONS</key>" + Level("Info") + "<key>loud</key>" + Level("Debug") + "</dict>", "loud",
       true, true},
      {"not a property list", "c", false, false},
  };
  for (const Case& c : cases) {
    fs::remove(root / "Library/Preferences/Logging/Subsystems/com.quorvantine.t.plist");
    if (!c.profile.empty()) WriteProfile("com.quorvantine.t", c.profile);
    auto log = Log::Create("com.quorvantine.t", c.category);
    EXPECT_TRUE(log->IsEnabled(Type::Error)) << c.profile;
    EXPECT_TRUE(log->IsEnabled(Type::Default)) << c.profile;
    EXPECT_EQ(log->IsEnabled(Type::Info), c.info) << c.profile;
    EXPECT_EQ(log->IsEnabled(Type::Debug), c.debug) << c.profile;
    // The plain entry sees what the newest handle read.
    EXPECT_EQ(IsEnabled("com.quorvantine.t", c.category, Type::Debug), c.debug) << c.profile;
  }
}

TEST_F(UnifiedLogTest, CaptureRecordsEnabledMessagesOnly) {
  WriteProfile("com.quorvantine.cap", "<dict><key>DEFAULT-OPTIONS</key>" + Level("Info") + "</dict>");
  Capture capture;
  auto log = Log::Create("com.quorvantine.cap", "general");
  log->Write(Type::Info, "info text");
  log->Write(Type::Debug, "dropped");
  Write("com.quorvantine.cap", "general", Type::Error, "plain entry");
  NSLog("ns line");
  const auto entries = capture.Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].text, "info text");
  EXPECT_EQ(entries[0].type, Type::Info);
  EXPECT_EQ(entries[1].subsystem, "com.quorvantine.cap");
  EXPECT_EQ(entries[1].text, "plain entry");
  EXPECT_EQ(entries[2].kind, Entry::Kind::NSLog);
  capture.Clear();
  EXPECT_TRUE(capture.Entries().empty());
}

TEST_F(UnifiedLogTest, NSLogLineLayout) {
  Platform::ManualClock clock;
  clock.SetWallTime(timespec{1591011902, 987654321});
  Platform::SetCurrentClock(&clock);
  const char* tz = std::getenv("TZ");
  const std::string savedTz = tz ? tz : "";
  setenv("TZ", "UTC", 1);
  tzset();

  const fs::path file = root / "stderr";
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(out, STDERR_FILENO);
  ::close(out);
  NSLog("hello there");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  Platform::SetCurrentClock(nullptr);
  if (tz) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  // "<time> <program>[<pid>:<thread number>] <message>\n"
  const std::string line = text.str();
  const std::string head =
      "2020-06-01 11:45:02.987 " + std::string(program_invocation_short_name) + "[" + std::to_string(::getpid()) + ":";
  const std::string tail = "] hello there\n";
  ASSERT_GT(line.size(), head.size() + tail.size()) << line;
  EXPECT_EQ(line.substr(0, head.size()), head) << line;
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
  const std::string thread = line.substr(head.size(), line.size() - head.size() - tail.size());
  EXPECT_EQ(thread.find_first_not_of("0123456789"), std::string::npos) << line;
}

}  // namespace
