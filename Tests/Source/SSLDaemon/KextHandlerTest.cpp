#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "Source/SSLDaemon/Kext/KextHandler.h"
#include "Tests/Source/SSLDaemon/BundleBuilder.h"
#include "Tests/Source/SSLDaemon/KextRootFixture.h"
#include "Tests/Support/FifoWait.h"

namespace {

using namespace BundleTesting;
using Platform::KernelSim::KextState;

constexpr const char* kSensor = "com.quorvantine.sensor";
constexpr const char* kQVAA = "com.quorvantine.sensor.QVAA";

class KextHandlerTest : public KextRootFixture {
 protected:
  // A bundle of one extension named `name` with the main sensor's id.
  static void WriteModule(const std::string& path, const std::string& name) {
    Write(path, BuildBundle(2, {{PlistNamed(name, kSensor), "exe-" + name, {}, {}}}));
  }
  static void SetState(const std::vector<std::pair<std::string, std::string>>& loaded,
                       const std::vector<std::pair<std::string, std::string>>& holds = {}) {
    KextState state;
    for (const auto& [id, dir] : loaded) state.MarkLoaded(id, dir);
    state.holds = holds;
    ASSERT_TRUE(state.Save());
  }
  static std::size_t CountCalls(const std::string& tool, const std::vector<std::string>& arguments) {
    const auto calls = Calls(tool);
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), arguments));
  }
};

TEST_F(KextHandlerTest, TheLoadedStateComesFromKextstatAndAnIdDoesNotMatchItsLongerNeighbour) {
  SetState({{kQVAA, "/x"}});
  EXPECT_EQ(KextHandler::IsKextLoaded(kQVAA), STATUS_QV_KEXT_LOADED);
  EXPECT_EQ(KextHandler::IsKextLoaded(kSensor), STATUS_QV_KEXT_NOT_LOADED);
  EXPECT_TRUE(HasLog("Stat request for "));
}

TEST_F(KextHandlerTest, AnAlreadyLoadedSensorLoadsNothing) {
  SetState({{kSensor, "/Library/QV/kexts/Sensor.kext/"}});
  EXPECT_EQ(KextHandler::LoadSensor(), STATUS_SUCCESS);
  EXPECT_TRUE(HasLog("Sensor seems to be already loaded"));
  EXPECT_TRUE(Calls("kextload").empty());
  EXPECT_TRUE(Calls("kextunload").empty());
  EXPECT_EQ(Calls("kextstat").size(), 11u);  // ten older ids, then the sensor
}

TEST_F(KextHandlerTest, ASensorHeldByAModuleIsClearedAwayAndLoadedAgainFromTheConfiguredBundle) {
  SetState({{kSensor, "/old/Sensor.kext/"}, {kQVAA, "/old/QVAA.kext/"}}, {{kQVAA, kSensor}});
  Write("/Library/Extensions/keel.kext/Contents/Info.plist", "old");
  Write("/System/Library/Extensions/QvLoader.kext/Contents/Info.plist", "old");
  WriteModule("/Library/QV/New.module", "Sensor");
  Write("/Library/QV/loader.config", std::string("/Library/QV/New.module"));
  EXPECT_EQ(KextHandler::LoadSensor(), STATUS_SUCCESS);
  EXPECT_TRUE(HasLog("Found module kext (com.quorvantine.sensor.QVAA) loaded."));
  EXPECT_FALSE(Exists("/Library/Extensions/keel.kext"));
  EXPECT_FALSE(Exists("/System/Library/Extensions/QvLoader.kext"));
  EXPECT_EQ(CountCalls("kextunload", {"-b", kQVAA}), 1u);
  const KextState state = State();
  EXPECT_EQ(state.LoadedIds(), std::vector<std::string>{kSensor});
  EXPECT_EQ(state.LoadedPath(kSensor), "/Library/QV/kexts/Sensor.kext/");
  EXPECT_EQ(Calls("kextload"),
            (std::vector<std::vector<std::string>>{{"-r", "/Library/QV/kexts", "/Library/QV/kexts/Sensor.kext/"}}));
  EXPECT_TRUE(HasLog("Sensor loaded"));
}

TEST_F(KextHandlerTest, WithoutAnyLoaderConfigurationTheDefaultBundleIsWrittenAndLoaded) {
  WriteModule("/Library/QV/ECB.module", "Sensor");
  EXPECT_EQ(KextHandler::LoadSensor(), STATUS_SUCCESS);
  EXPECT_EQ(Read("/Library/QV/loader.config"), "/Library/QV/ECB.module");
  EXPECT_EQ(Read("/Library/QV/loader.config").size(), 22u);
  EXPECT_EQ(Mode("/Library/QV/loader.config"), 0600u);
  EXPECT_TRUE(State().IsLoaded(kSensor));
}

TEST_F(KextHandlerTest, ABundleThatFailsFallsBackToTheOldOne) {
  Write("/Library/QV/New.module", std::string("\x04\0\0\0broken", 10));
  WriteModule("/Library/QV/Old.module", "OldSensor");
  Write("/Library/QV/loader.config", std::string("/Library/QV/New.module"));
  Write("/Library/QV/oldloader.config", std::string("/Library/QV/Old.module\0", 23));
  EXPECT_EQ(KextHandler::LoadSensor(), STATUS_SUCCESS);
  EXPECT_TRUE(HasLog("Failed to load ecb (/Library/QV/New.module). Falling back to old one (/Library/QV/Old.module)"));
  EXPECT_EQ(Read("/Library/QV/loader.config"), std::string("/Library/QV/Old.module\0", 23));
  EXPECT_FALSE(Exists("/Library/QV/oldloader.config"));
  EXPECT_EQ(State().LoadedPath(kSensor), "/Library/QV/kexts/OldSensor.kext/");
}

TEST_F(KextHandlerTest, AnUnapprovedKextIsReportedAtOnceWithoutFallingBack) {
  KextState state;
  state.unapproved.insert(kSensor);
  ASSERT_TRUE(state.Save());
  WriteModule("/Library/QV/New.module", "Sensor");
  WriteModule("/Library/QV/Old.module", "OldSensor");
  Write("/Library/QV/loader.config", std::string("/Library/QV/New.module"));
  Write("/Library/QV/oldloader.config", std::string("/Library/QV/Old.module"));
  EXPECT_EQ(KextHandler::LoadSensor(), STATUS_ACCESS_DENIED);
  EXPECT_TRUE(HasLog("Failed to load ecb(/Library/QV/New.module) due to UAKEL error"));
  EXPECT_EQ(Calls("kextload").size(), 1u);  // exit 27 ends the tries at once
  EXPECT_EQ(Read("/Library/QV/loader.config"), "/Library/QV/New.module");
}

TEST_F(KextHandlerTest, LoaderConfigurationsThatHoldNoTerminatedPathCountAsMissing) {
  WriteModule("/Library/QV/ECB.module", "Sensor");
  struct Case {
    const char* name;
    std::string content;
  };
  for (const Case& c : {Case{"1025 bytes", "/Library/QV/" + std::string(1013, 'x')},
                        Case{"1024 bytes without a NUL", "/Library/QV/" + std::string(1012, 'x')}}) {
    SCOPED_TRACE(c.name);
    SetState({});
    Write("/Library/QV/loader.config", c.content);
    char buffer[KextHandler::kPathCapacity];
    EXPECT_FALSE(KextHandler::LoadECBPath(KextHandler::kLoaderConfigPath, buffer, sizeof buffer));
    EXPECT_EQ(KextHandler::LoadSensor(), STATUS_SUCCESS);
    // Replaced whole: no tail of the longer file is left behind.
    EXPECT_EQ(Read("/Library/QV/loader.config"), "/Library/QV/ECB.module");
  }
  // 1024 bytes that end in a NUL hold a path of 1023 bytes.
  Write("/Library/QV/loader.config", "/Library/QV/" + std::string(1011, 'y') + std::string(1, '\0'));
  char buffer[KextHandler::kPathCapacity];
  ASSERT_TRUE(KextHandler::LoadECBPath(KextHandler::kLoaderConfigPath, buffer, sizeof buffer));
  EXPECT_EQ(std::string(buffer).size(), 1023u);
}

// A FIFO where a loader configuration belongs counts as missing at once: start-up never waits for a
// writer, and the configuration is put back as a file.
TEST_F(KextHandlerTest, AFifoInPlaceOfALoaderConfigurationCountsAsMissing) {
  WriteModule("/Library/QV/ECB.module", "Sensor");
  for (const char* fifo : {KextHandler::kLoaderConfigPath, KextHandler::kOldLoaderConfigPath}) {
    SCOPED_TRACE(fifo);
    SetState({});
    std::filesystem::remove(Platform::SystemPath(KextHandler::kLoaderConfigPath));
    std::filesystem::remove(Platform::SystemPath(KextHandler::kOldLoaderConfigPath));
    ASSERT_EQ(::mkfifo(Platform::SystemPath(fifo).c_str(), 0600), 0);
    auto loaded = std::async(std::launch::async, [fifo] {
      char buffer[KextHandler::kPathCapacity];
      const bool read = KextHandler::LoadECBPath(fifo, buffer, sizeof buffer);
      return std::pair{read, KextHandler::LoadSensor()};
    });
    ASSERT_TRUE(TestSupport::ReadyWithoutWaitingOnFifo(loaded, Platform::SystemPath(fifo)))
        << "the start-up waited for a writer";
    const auto [read, status] = loaded.get();
    EXPECT_FALSE(read);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(Read("/Library/QV/loader.config"), "/Library/QV/ECB.module");
    EXPECT_TRUE(State().IsLoaded(kSensor));
  }
}

// A link where a loader configuration belongs (an update's archive may bring one) counts as missing:
// the file it leads to is never read as a module path, nor written into the log.
TEST_F(KextHandlerTest, ALinkInPlaceOfALoaderConfigurationCountsAsMissing) {
  WriteModule("/Library/QV/ECB.module", "Sensor");
  Write("/private/secret", "s3cret-line");
  for (const char* link : {KextHandler::kLoaderConfigPath, KextHandler::kOldLoaderConfigPath}) {
    SCOPED_TRACE(link);
    SetState({});
    std::filesystem::remove(Platform::SystemPath(KextHandler::kLoaderConfigPath));
    std::filesystem::remove(Platform::SystemPath(KextHandler::kOldLoaderConfigPath));
    std::filesystem::create_symlink(Platform::SystemPath("/private/secret"), Platform::SystemPath(link));
    char buffer[KextHandler::kPathCapacity];
    EXPECT_FALSE(KextHandler::LoadECBPath(link, buffer, sizeof buffer));
    EXPECT_EQ(KextHandler::LoadSensor(), STATUS_SUCCESS);
    EXPECT_EQ(Read("/Library/QV/loader.config"), "/Library/QV/ECB.module");
    EXPECT_TRUE(State().IsLoaded(kSensor));
    EXPECT_FALSE(HasLog("s3cret-line"));
    EXPECT_EQ(Read("/private/secret"), "s3cret-line");
  }
}

// An install root whose name holds a blank, quotes and ";": the loaded state is still read right, and
// nothing of the name runs as a command.
TEST_F(KextHandlerTest, TheLoadedStateIsReadRightUnderARootOfAnyName) {
  const std::string hostile = root_.path() + "/a \"root\";touch " + root_.path() + "/injected;x";
  std::filesystem::create_directories(hostile);
  Platform::SetRootPrefix(hostile);
  struct RestoreRoot {
    std::string prefix;
    ~RestoreRoot() { Platform::SetRootPrefix(prefix); }
  } restore{root_.path()};
  ASSERT_TRUE(Platform::KernelSim::InstallKextTools(QV_KEXT_TOOL));
  SetState({{kSensor, "/Library/QV/kexts/Sensor.kext/"}});
  EXPECT_EQ(KextHandler::IsKextLoaded(kSensor), STATUS_QV_KEXT_LOADED);
  EXPECT_EQ(KextHandler::IsKextLoaded(kQVAA), STATUS_QV_KEXT_NOT_LOADED);
  EXPECT_FALSE(std::filesystem::exists(root_.path() + "/injected"));
  EXPECT_FALSE(std::filesystem::exists(root_.path() + "/injected;x"));
}

TEST_F(KextHandlerTest, TheSecondUnloadPassRunsOnceAfterTheModulesAreUnloaded) {
  SetState({{kSensor, "/k/Sensor.kext/"}, {kQVAA, "/k/QVAA.kext/"}}, {{kQVAA, kSensor}});
  EXPECT_TRUE(KextHandler::UnloadSensor());
  EXPECT_TRUE(State().LoadedIds().empty());
  // First pass: three tries refused while QVAA holds the sensor; then QVAA; then one try that works.
  EXPECT_EQ(CountCalls("kextunload", {"-b", kSensor}), 4u);
  EXPECT_EQ(CountCalls("kextunload", {"-b", kQVAA}), 1u);
  EXPECT_TRUE(HasLog("UnloadSensor returning true"));
}

TEST_F(KextHandlerTest, ASensorThatNeverUnloadsStopsAfterTheSecondPass) {
  KextState state;
  state.MarkLoaded(kSensor, "/k/Sensor.kext/");
  state.failUnload.insert(kSensor);
  ASSERT_TRUE(state.Save());
  EXPECT_FALSE(KextHandler::UnloadSensor());
  EXPECT_EQ(CountCalls("kextunload", {"-b", kSensor}), 6u);  // two passes of three tries
  EXPECT_TRUE(HasLog("UnloadSensor returning false"));
}

TEST_F(KextHandlerTest, TheInstanceIsCountedAndDeletedWithTheLastReference) {
  KextHandler* first = nullptr;
  KextHandler* second = nullptr;
  ASSERT_EQ(KextHandler::GetInstance(&first), STATUS_SUCCESS);
  ASSERT_EQ(KextHandler::GetInstance(&second), STATUS_SUCCESS);
  EXPECT_EQ(first, second);
  KextHandler::Release();
  KextHandler::Release();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(KextHandler::Release(), "released more often");
}

}  // namespace
