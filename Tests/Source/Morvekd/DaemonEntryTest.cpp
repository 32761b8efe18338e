// The daemon's start-up pieces in-process: the grouping-tags migration and the logging set-up.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "CoreUtils/QVMOSLogConfigProfile.h"
#include "CoreUtils/QVMOSLogger.h"
#include "CoreUtils/QVMSanitizerUtils.h"
#include "Platform/UnifiedLog/UnifiedLog.h"
#include "Source/Core/Configuration/QVAgentConfiguration.h"
#include "Source/Morvekd/Program/Entry/ConfigurationIdentity.h"
#include "Source/Morvekd/Program/Entry/DaemonLogging.h"
#include "Source/Morvekd/Program/Entry/GroupingTags.h"
#include "Tests/CoreUtils/LoggingTestSupport.h"
#include "Tests/Platform/Root/TemporaryRoot.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class GroupingTagsMigration : public SharedLoggingFixture {
 protected:
  void SetUp() override {
    SharedLoggingFixture::SetUp();
    QVMLogging::addLogger(logger_);
  }
  // The error and debug lines (the migration's levels; the store logs its own writes at info).
  std::vector<RecordingLogger::Line> Lines() {
    QVMLogging::flush();
    std::vector<RecordingLogger::Line> lines;
    for (const auto& line : logger_->Lines()) {
      if (line.flags != QVMLogFlagInfo) lines.push_back(line);
    }
    return lines;
  }
  TemporaryRoot root_;
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
};

TEST_F(GroupingTagsMigration, TextBecomesBytesAndEverythingElseIsLeftAlone) {
  using Value = SimpleStore::Value;
  struct Case {
    const char* name;
    std::optional<Value> stored;  // none: no store file at all
    std::optional<Value> after;   // the key's value afterwards (none: absent)
    RecordingLogger::Line line;
    bool fileUntouched;
  };
  const std::string otherKey = "otherKey";
  const Case cases[] = {
      {"text",
       Value(std::string("tag-a,tag-b")),
       Value(std::vector<std::uint8_t>{'t', 'a', 'g', '-', 'a', ',', 't', 'a', 'g', '-', 'b'}),
       {QVMLogFlagDebug, "Converted tags from string to data"},
       false},
      {"empty text",
       Value(std::string()),
       Value(std::vector<std::uint8_t>{}),
       {QVMLogFlagDebug, "Converted tags from string to data"},
       false},
      {"already data",
       Value(std::vector<std::uint8_t>{1, 2, 3}),
       Value(std::vector<std::uint8_t>{1, 2, 3}),
       {QVMLogFlagError, "Nothing to update"},
       true},
      {"absent", std::nullopt, std::nullopt, {QVMLogFlagDebug, "No tags stored as string"}, true},
      {"no store file", std::nullopt, std::nullopt, {QVMLogFlagError, "Nothing to update"}, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = root_ / ("store" + std::to_string(index++) + ".plist");
    auto store = SimpleStore::initAt(path);
    const std::string key = SimpleStore::rawValue(SimpleStore::Keys::groupingTags);
    const bool makeFile = std::string_view(c.name) != "no store file";
    if (makeFile) {
      store->queue()->Sync([&] { ASSERT_TRUE(store->setValue(Value(std::int64_t{7}), otherKey).has_value()); });
      if (c.stored) store->queue()->Sync([&] { ASSERT_TRUE(store->setValue(*c.stored, key).has_value()); });
    }
    const std::string before = ReadAll(path);
    const auto seen = static_cast<std::ptrdiff_t>(Lines().size());

    Morvekd::updateGroupingTags(*store);

    const auto lines = Lines();
    EXPECT_EQ(std::vector<RecordingLogger::Line>(lines.begin() + seen, lines.end()),
              std::vector<RecordingLogger::Line>{c.line});
    EXPECT_EQ(std::filesystem::exists(path), makeFile);
    if (c.fileUntouched) EXPECT_EQ(ReadAll(path), before);
    if (!makeFile) continue;
    std::expected<std::optional<std::vector<std::uint8_t>>, NSError> bytes;
    store->queue()->Sync([&] { bytes = store->getValue<std::vector<std::uint8_t>>(key); });
    ASSERT_TRUE(bytes.has_value());
    if (c.after) {
      EXPECT_EQ(*bytes, std::get<std::vector<std::uint8_t>>(*c.after));
    } else {
      EXPECT_FALSE(bytes->has_value());
    }
    std::expected<std::optional<std::int64_t>, NSError> other;
    store->queue()->Sync([&] { other = store->getValue<std::int64_t>(otherKey); });
    EXPECT_EQ(other.value_or(std::nullopt), std::optional<std::int64_t>(7)) << "other keys stay";
  }
}

// The start-up's records, the store's among them, name the operation that wrote them, not the C++
// function that carries it out; file and line are still the call site's.
TEST_F(GroupingTagsMigration, StartUpRecordsNameTheirOperation) {
  auto converted = SimpleStore::initAt(root_ / "converted.plist");
  converted->queue()->Sync([&] {
    ASSERT_TRUE(
        converted
            ->setValue(SimpleStore::Value(std::string("tag")), SimpleStore::rawValue(SimpleStore::Keys::groupingTags))
            .has_value());
  });
  QVMLogging::flush();
  const std::size_t seen = logger_->Records().size();

  Morvekd::logConfigurationIdentity();
  Morvekd::logSanitizers();
  Morvekd::updateGroupingTags(*SimpleStore::initAt(root_ / "absent.plist"));  // "Nothing to update"
  Morvekd::updateGroupingTags(*converted);

  struct Named {
    std::string message, function, file;
  };
  std::vector<Named> named;
  QVMLogging::flush();
  const std::vector<QVMLogMessage> records = logger_->Records();
  for (auto record = records.begin() + static_cast<std::ptrdiff_t>(seen); record != records.end(); ++record) {
    const std::string file = std::filesystem::path(record->filename().value_or("")).filename().string();
    named.push_back({record->message(), record->function().value_or(""), file});
  }
  const std::string identity = "ConfigurationIdentity.cpp", tags = "GroupingTags.cpp";
  const QVAgentConfiguration& configuration = QVAgentConfiguration::shared();
  std::vector<Named> expected = {
      {"Bootstrapping morvekd", "main()", identity},
      {"Config Version: " + std::to_string(configuration.version()), "main()", identity},
      {"Config Base ID: " + std::to_string(configuration.baseID()), "main()", identity},
      {"Config Build ID: " + std::to_string(configuration.buildID()), "main()", identity},
      {"Config Platform ID: " + std::to_string(configuration.platformID()), "main()", identity},
  };
  if (QVMSanitizerUtils::addressSanitizerIsEnabled()) {
    expected.push_back({"Address Sanitizer has been enabled!", "main()", identity});
  }
  if (QVMSanitizerUtils::threadSanitizerIsEnabled()) {
    expected.push_back({"Thread Sanitizer has been enabled!", "main()", identity});
  }
  if (QVMSanitizerUtils::undefinedBehaviorSanitizerIsEnabled()) {
    expected.push_back({"Undefined Behavior Sanitizer has been enabled!", "main()", identity});
  }
  expected.push_back({"Nothing to update", "updateGroupingTags()", tags});
  expected.push_back({"Successfully wrote to document", "writeStore(_:at:)", "SimpleStore.cpp"});
  expected.push_back({"Converted tags from string to data", "updateGroupingTags()", tags});
  ASSERT_EQ(named.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(named[i].message, expected[i].message) << i;
    EXPECT_EQ(named[i].function, expected[i].function) << named[i].message;
    EXPECT_EQ(named[i].file, expected[i].file) << named[i].message;
  }
}

TEST(DaemonLoggingSetting, LevelFromTheEnvironment) {
  struct Case {
    const char* text;  // null: unset
    QVMLogLevel level;
  };
  const Case cases[] = {
      {nullptr, QVMLogFlagError | QVMLogFlagWarn},
      {"0", 0},
      {"15", 15},
      {"1", QVMLogFlagError},
      {"error,info", QVMLogFlagError | QVMLogFlagInfo},
      {"debug", QVMLogFlagDebug},
      {"16", QVMLogFlagError | QVMLogFlagWarn},
      {"loud", QVMLogFlagError | QVMLogFlagWarn},
      {"error,,warn", QVMLogFlagError | QVMLogFlagWarn},
      {"", QVMLogFlagError | QVMLogFlagWarn},
  };
  for (const Case& c : cases) {
    if (c.text == nullptr) {
      ::unsetenv(Morvekd::kLogLevelVariable);
    } else {
      ::setenv(Morvekd::kLogLevelVariable, c.text, 1);
    }
    EXPECT_EQ(Morvekd::LoggingLevelSetting(), c.level) << (c.text ? c.text : "unset");
  }
  ::unsetenv(Morvekd::kLogLevelVariable);
  EXPECT_EQ(Morvekd::ProfileLevelFor(QVMLogFlagError), 1u);
  EXPECT_EQ(Morvekd::ProfileLevelFor(0), 3u);
  EXPECT_EQ(Morvekd::ProfileLevelFor(QVMLogFlagError | QVMLogFlagWarn), 3u);
}

class DaemonLoggingSetup : public SharedLoggingFixture {
 protected:
  void TearDown() override {
    ::unsetenv("XCTestConfigurationFilePath");
    SharedLoggingFixture::TearDown();
  }
  std::string ProfilePath() const {
    return QVMOSLogConfigProfile::logConfigProfileFilepathForSubsystem(Morvekd::kLoggingSubsystem);
  }
  // The one logger added: a unified-log logger, with a formatter for "DebugLogging" or without one for
  // the default logger.
  std::shared_ptr<QVMOSLogger> OnlyLogger() {
    const auto loggers = QVMLogging::loggers();
    EXPECT_EQ(loggers.size(), 1u);
    return loggers.empty() ? nullptr : std::dynamic_pointer_cast<QVMOSLogger>(loggers.front());
  }
  TemporaryRoot root_;
};

TEST_F(DaemonLoggingSetup, WritesTheProfileAndAddsTheDebugLoggingLogger) {
  std::filesystem::create_directories(std::filesystem::path(ProfilePath()).parent_path());
  Morvekd::setupGlobalLogging(QVMLogFlagError | QVMLogFlagWarn);
  EXPECT_EQ(QVMLogging::loggingLevel(), QVMLogFlagError | QVMLogFlagWarn);
  auto profile = QVMOSLogConfigProfile::logConfigProfileWithSubsystem(Morvekd::kLoggingSubsystem);
  EXPECT_EQ(profile->objectForKeyedSubscript(QVMOSLogConfigurationCategoryDefault),
            QVMOSLogLevel::initWithEnable(3, 3));
  auto logger = OnlyLogger();
  ASSERT_NE(logger, nullptr);
  EXPECT_NE(logger->logFormatter(), nullptr);
}

TEST_F(DaemonLoggingSetup, UnderTheTestHarnessNoProfileIsWritten) {
  std::filesystem::create_directories(std::filesystem::path(ProfilePath()).parent_path());
  ::setenv("XCTestConfigurationFilePath", "", 1);
  Morvekd::setupGlobalLogging(QVMLogFlagError);
  EXPECT_FALSE(std::filesystem::exists(ProfilePath()));
  auto logger = OnlyLogger();
  ASSERT_NE(logger, nullptr);
  EXPECT_NE(logger->logFormatter(), nullptr) << "the DebugLogging logger is still added";
}

TEST_F(DaemonLoggingSetup, AProfileThatCannotBeWrittenFallsBackToTheDefaultLogger) {
  Platform::UnifiedLog::Capture capture;
  Morvekd::setupGlobalLogging(0);  // no profile folder under the root
  std::vector<std::string> nslog;
  for (const auto& entry : capture.Entries()) {
    if (entry.kind == Platform::UnifiedLog::Entry::Kind::NSLog) nslog.push_back(entry.text);
  }
  ASSERT_EQ(nslog.size(), 1u);
  EXPECT_TRUE(nslog[0].starts_with("Could not setup os_log profile: ")) << nslog[0];
  auto logger = OnlyLogger();
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(logger->logFormatter(), nullptr);
}

}  // namespace
