#include "Source/Core/Error/ErrorManager.h"

#include "Platform/Clock/Clock.h"
#include "Platform/UnifiedLog/UnifiedLog.h"
#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Component/ClassTable.h"
#include "Source/Core/Configuration/ConfigurationManager.h"
#include "Source/Core/Error/ErrorRules.h"
#include "Tests/Source/Core/Error/FakeBus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using ErrorTest::FakeBus;
using Platform::UnifiedLog::Capture;

// The error manager's record in the embedded configuration's singletons.
std::vector<std::uint8_t> EmbeddedRules() {
  using namespace ConfigurationManager;
  LoadedConfig loaded;
  EXPECT_EQ(loaded.Load(EmbeddedConfigZero()), STATUS_SUCCESS);
  const ConfigReader reader = loaded.Reader();
  RootRecord root;
  EXPECT_EQ(reader.ReadRoot(&root), STATUS_SUCCESS);
  for (std::uint32_t i = 0; i < root.singletonCount; ++i) {
    ConfigurableEntry entry;
    EXPECT_EQ(reader.ReadSingleton(root, i, &entry), STATUS_SUCCESS);
    if (entry.entry.classId == ClassIds::kErrorManager) {
      return std::vector<std::uint8_t>(entry.record, entry.record + entry.recordSize);
    }
  }
  ADD_FAILURE() << "the embedded configuration has no error manager record";
  return {};
}

std::vector<std::uint8_t> OneRule(std::uint32_t flags) {
  std::vector<std::uint8_t> blob(24, 0);
  const std::uint32_t header[2] = {1, 1};
  std::memcpy(blob.data(), header, 8);
  std::memcpy(blob.data() + 20, &flags, 4);
  return blob;
}

class ErrorManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Error::CreateErrorManager(&errors_), STATUS_SUCCESS);
    manager_ = static_cast<Error::ErrorManager*>(errors_);
    Error::g_LoggingContextFlags = Error::kLogToUnifiedLog;
  }
  void TearDown() override {
    Error::CloseErrorManager(errors_);
    Error::g_LoggingContextFlags = 0;
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const auto& entry : capture_.Entries()) {
      EXPECT_EQ(entry.type, Platform::UnifiedLog::Type::Error);
      lines.push_back(entry.text);
    }
    return lines;
  }

  Platform::ManualClock clock_;
  Platform::ScopedCurrentClock useClock_{clock_};
  Capture capture_;
  Error::IErrorManager* errors_ = nullptr;
  Error::ErrorManager* manager_ = nullptr;
  ErrorTest::ScopedFakeBus bus_;  // goes after TearDown, once the manager is closed
};

TEST_F(ErrorManagerTest, RepeatsWithin300SecondsOfTheFirstWritingAreCounted) {
  Error::LogError(2, 11, "disk %s", "full");
  clock_.Advance(Platform::TicksFromSeconds(200));
  Error::LogError(2, 11, "disk %s", "full");
  // 299.999999 s after the first writing: still a repeat (the stamp is not moved by repeats).
  clock_.Advance(Platform::TicksFromSeconds(100) - 10);
  Error::LogError(2, 11, "disk full");
  EXPECT_EQ(manager_->RepeatCount(2, 11, "disk full"), 2);
  EXPECT_EQ(Lines(), std::vector<std::string>{"Quorvantine(11): disk full"});
  // Exactly 300 s after it: written again, as a new entry.
  clock_.Advance(10);
  Error::LogError(2, 11, "disk full");
  EXPECT_EQ(Lines().size(), 2u);
  EXPECT_EQ(manager_->RepeatCount(2, 11, "disk full"), 0);
  EXPECT_EQ(manager_->RecentMessageCount(), 1u);
}

TEST_F(ErrorManagerTest, LevelAndComponentMakeADifferentMessage) {
  Error::LogError(2, 11, "same text");
  Error::LogError(4, 11, "same text");
  Error::LogError(2, 12, "same text");
  Error::LogError(2, 11, "same text");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Quorvantine(11): same text", "Quorvantine(11): same text",
                                               "Quorvantine(12): same text"}));
  EXPECT_EQ(manager_->RecentMessageCount(), 3u);
}

TEST_F(ErrorManagerTest, The51stDistinctMessageEvictsTheOldest) {
  for (int i = 0; i < 51; ++i) Error::LogError(2, 1, "message %d", i);
  EXPECT_EQ(manager_->RecentMessageCount(), 50u);
  EXPECT_EQ(manager_->RepeatCount(2, 1, "message 0"), -1);
  capture_.Clear();
  Error::LogError(2, 1, "message 1");  // still known: counted
  Error::LogError(2, 1, "message 0");  // forgotten: written again
  EXPECT_EQ(Lines(), std::vector<std::string>{"Quorvantine(1): message 0"});
  EXPECT_EQ(manager_->RecentMessageCount(), 50u);
  EXPECT_EQ(manager_->RepeatCount(2, 1, "message 2"), -1);  // the oldest then
}

TEST_F(ErrorManagerTest, LoggingFlags) {
  Error::g_LoggingContextFlags = 0;  // as the system runs: nothing reaches the unified log
  Error::LogError(2, 3, "quiet");
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(manager_->RepeatCount(2, 3, "quiet"), 0);

  Error::g_LoggingContextFlags = Error::kLogToUnifiedLog | Error::kLogBypassRecentList;
  Error::LogError(2, 3, "loud");
  Error::LogError(2, 3, "loud");
  EXPECT_EQ(Lines().size(), 2u);
  EXPECT_EQ(manager_->RepeatCount(2, 3, "loud"), -1);

  // Text is cut at 1047 characters.
  Error::g_LoggingContextFlags = Error::kLogToUnifiedLog;
  capture_.Clear();
  Error::LogError(2, 3, "%s", std::string(2000, 'x').c_str());
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0], "Quorvantine(3): " + std::string(1047, 'x'));
}

TEST_F(ErrorManagerTest, EmbeddedRulesTurnWarningsErrorsAndTheNamedStatusIntoErrorEvents) {
  const auto rules = EmbeddedRules();
  ASSERT_EQ(rules.size(), 56u);
  ASSERT_EQ(errors_->QueryInterface(IConfigurable::kInterfaceId, nullptr), STATUS_INVALID_PARAMETER);
  IConfigurable* configurable = nullptr;
  ASSERT_EQ(errors_->QueryInterface(IConfigurable::kInterfaceId, reinterpret_cast<void**>(&configurable)),
            STATUS_SUCCESS);
  ASSERT_EQ(configurable->SetConfiguration(rules.data(), rules.size()), STATUS_SUCCESS);
  configurable->Release();

  const struct {
    std::uint32_t status;
    bool event;
  } cases[] = {{0x80000005, true}, {0xC0000001, true}, {0x60120001, true}, {0x00000000, false}, {0x40000001, false}};
  std::uint32_t line = 100;
  for (const auto& c : cases) {
    EXPECT_EQ(errors_->ReportError(9, QvStatus(c.status), 42, line++, 1, 2, 3), STATUS_SUCCESS) << std::hex << c.status;
  }
  const auto thrown = bus_->Thrown();
  ASSERT_EQ(thrown.size(), 3u);
  const std::uint32_t expected[] = {0x80000005, 0xC0000001, 0x60120001};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(thrown[i].type, 0x108000EFu);
    EXPECT_EQ(static_cast<std::uint32_t>(thrown[i].report.status), expected[i]);
    EXPECT_EQ(thrown[i].report.facility, 9u);
    EXPECT_EQ(thrown[i].report.file, 42u);
    EXPECT_EQ(thrown[i].report.line, 100u + i);
    EXPECT_EQ(thrown[i].report.parameter1, 1u);
    EXPECT_EQ(thrown[i].report.parameter2, 2u);
    EXPECT_EQ(thrown[i].report.parameter3, 3u);
    EXPECT_FALSE(thrown[i].synthetic);
    EXPECT_EQ(thrown[i].marshal, STATUS_SUCCESS);
  }
  EXPECT_TRUE(Lines().empty());  // these rules ask for no log line
}

TEST_F(ErrorManagerTest, RuleFlagsLogAndBreakWithoutEndingTheProcess) {
  auto rules = OneRule(Error::kErrorRuleWriteLog | Error::kErrorRuleDebugBreak);
  ASSERT_EQ(manager_->SetConfiguration(rules.data(), rules.size()), STATUS_SUCCESS);
  const auto breaks = Error::ErrorManager::DebugBreakCount();
  EXPECT_EQ(errors_->ReportError(5, QvStatus(0xC0000022), 7, 8, 0, 0, 0), STATUS_SUCCESS);
  EXPECT_EQ(Error::ErrorManager::DebugBreakCount(), breaks + 1);
  EXPECT_EQ(Lines(),
            std::vector<std::string>{"Quorvantine(20): Error Manager reported error in 5: 7:8 - 0xc0000022\n"});
  EXPECT_TRUE(bus_->Thrown().empty());
}

TEST_F(ErrorManagerTest, ReportsWithoutRulesOrBus) {
  EXPECT_EQ(errors_->ReportError(1, QvStatus(0xC0000001), 0, 0, 0, 0, 0), STATUS_SUCCESS);  // no rules: nothing
  auto rules = OneRule(Error::kErrorRuleSendEvent);
  ASSERT_EQ(manager_->SetConfiguration(rules.data(), rules.size()), STATUS_SUCCESS);
  FakeBus::current = nullptr;  // the event is dropped, and the look-up's status returned
  EXPECT_EQ(errors_->ReportError(1, QvStatus(0xC0000001), 0, 0, 0, 0, 0), QvStatus(0xE003000D));
  Error::SetEventBusLookup(nullptr);
  EXPECT_EQ(errors_->ReportError(1, QvStatus(0xC0000001), 0, 0, 0, 0, 0), QvStatus(0xE003000D));
  EXPECT_TRUE(bus_->Thrown().empty());
}

TEST_F(ErrorManagerTest, RefusedConfigurationKeepsTheCurrentRules) {
  auto rules = OneRule(Error::kErrorRuleSendEvent);
  ASSERT_EQ(manager_->SetConfiguration(rules.data(), rules.size()), STATUS_SUCCESS);
  EXPECT_EQ(manager_->SetConfiguration(rules.data(), rules.size() - 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(manager_->SetConfiguration(nullptr, 8), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(errors_->ReportError(1, 0, 0, 0, 0, 0, 0), STATUS_SUCCESS);
  EXPECT_EQ(bus_->Thrown().size(), 1u);
}

TEST_F(ErrorManagerTest, OneManagerPerProcessAndItsInterfaces) {
  Error::IErrorManager* second = nullptr;
  EXPECT_EQ(Error::CreateErrorManager(&second), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(Error::ErrorManager::GetErrorManager(Error::IErrorManager::kInterfaceId), errors_);
  EXPECT_EQ(Error::ErrorManager::GetErrorManager(IConfigurable::kInterfaceId), nullptr);

  const std::uint32_t before = errors_->GetRefCountUnsafe();
  IComponent* viaFactory = nullptr;
  ASSERT_EQ(Error::ErrorManager::CreateInstance(nullptr, &viaFactory), STATUS_SUCCESS);
  EXPECT_EQ(errors_->GetRefCountUnsafe(), before + 1);

  const struct {
    std::uint32_t iid;
    NTSTATUS status;
  } ids[] = {{1000, STATUS_SUCCESS}, {1001, STATUS_SUCCESS}, {12000, STATUS_SUCCESS}, {1002, STATUS_NOT_SUPPORTED}};
  for (const auto& id : ids) {
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(viaFactory->QueryInterface(id.iid, &out), id.status) << id.iid;
    if (NT_SUCCESS(id.status)) {
      static_cast<IComponent*>(out)->Release();
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
  EXPECT_EQ(viaFactory->Release(), before);
}

TEST(ErrorManagerLifeTest, NothingHappensWithoutAManager) {
  Capture capture;
  Error::g_LoggingContextFlags = Error::kLogToUnifiedLog;
  Error::LogError(2, 1, "nobody listens");
  Error::g_LoggingContextFlags = 0;
  EXPECT_TRUE(capture.Entries().empty());
  EXPECT_EQ(Error::ErrorManager::GetErrorManager(Error::IErrorManager::kInterfaceId), nullptr);
  IComponent* out = nullptr;
  EXPECT_EQ(Error::ErrorManager::CreateInstance(nullptr, &out), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(out, nullptr);
}

TEST(ErrorManagerLifeTest, AManagerReleasedWithoutClosingLeavesNoPointerBehind) {
  Error::IErrorManager* errors = nullptr;
  ASSERT_EQ(Error::CreateErrorManager(&errors), STATUS_SUCCESS);
  errors->Release();
  EXPECT_EQ(Error::ErrorManager::GetErrorManager(Error::IErrorManager::kInterfaceId), nullptr);
  Error::LogError(2, 1, "no manager to take this");
  ASSERT_EQ(Error::CreateErrorManager(&errors), STATUS_SUCCESS);
  Error::CloseErrorManager(errors);
}

TEST(ErrorManagerConcurrency, QueuedReportsAreSentAlsoWhenTheManagerCloses) {
  ErrorTest::ScopedFakeBus bus;
  Error::IErrorManager* errors = nullptr;
  ASSERT_EQ(Error::CreateErrorManager(&errors), STATUS_SUCCESS);
  auto* manager = static_cast<Error::ErrorManager*>(errors);
  for (std::uint32_t i = 0; i < 200; ++i) {
    ASSERT_EQ(manager->QueueReport({1, QvStatus(0xC0000001), 2, i, 0, 0, 0}), STATUS_SUCCESS);
  }
  manager->AddRef();  // outlives the close, like a bus that still holds the singleton
  Error::CloseErrorManager(errors);
  const auto thrown = bus->Thrown();
  ASSERT_EQ(thrown.size(), 200u);
  for (std::uint32_t i = 0; i < 200; ++i) EXPECT_EQ(thrown[i].report.line, i);  // in order
  EXPECT_EQ(manager->QueueReport({1, 0, 0, 0, 0, 0, 0}), STATUS_UNSUCCESSFUL);
  manager->Release();
}

TEST(ErrorManagerConcurrency, ReconfiguringWhileReportingAndLogging) {
  ErrorTest::ScopedFakeBus bus;
  Error::IErrorManager* errors = nullptr;
  ASSERT_EQ(Error::CreateErrorManager(&errors), STATUS_SUCCESS);
  auto* manager = static_cast<Error::ErrorManager*>(errors);
  const auto sendAll = OneRule(Error::kErrorRuleSendEvent);
  std::atomic<bool> done{false};
  std::thread reconfigure([&] {
    while (!done) ASSERT_EQ(manager->SetConfiguration(sendAll.data(), sendAll.size()), STATUS_SUCCESS);
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        errors->ReportError(1, QvStatus(0xC0000001), 0, 0, 0, 0, 0);
        Error::LogError(2, t, "worker %d message %d", t, i % 70);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  done = true;
  reconfigure.join();
  EXPECT_LE(manager->RecentMessageCount(), 50u);
  EXPECT_LE(bus->Thrown().size(), 900u);
  Error::CloseErrorManager(errors);
}

}  // namespace
