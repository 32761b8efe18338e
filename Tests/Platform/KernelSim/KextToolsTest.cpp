// The kext tools' state and the tools run against it in-process: loading by the bundle's identifier,
// refusal for lack of approval, modules that hold the sensor, and the recorded calls.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Platform/KernelSim/KextState.h"
#include "Platform/Root/Root.h"
#include "Tests/Platform/Root/TemporaryRoot.h"

namespace {

using namespace Platform::KernelSim;

void WriteBundle(const std::string& directory, const std::string& id) {
  const std::string plist = Platform::SystemPath(directory + "/Contents/Info.plist");
  std::filesystem::create_directories(std::filesystem::path(plist).parent_path());
  std::ofstream(plist) << "<plist><dict><key>CFBundleIdentifier</key><string>" << id << "</string></dict></plist>";
}

TEST(KextTools, LoadRefuseHoldAndUnloadAreRecorded) {
  TemporaryRoot root;
  WriteBundle("/k/Sensor.kext", "com.quorvantine.sensor");
  WriteBundle("/k/QVAA.kext", "com.quorvantine.sensor.QVAA");
  KextState state;
  state.unapproved.insert("com.quorvantine.sensor.QVAA");
  state.holds.emplace_back("com.quorvantine.sensor.QVAA", "com.quorvantine.sensor");
  ASSERT_TRUE(state.Save());

  EXPECT_EQ(RunKextTool("kextload", {"-r", "/k", "/k/QVAA.kext"}).exitStatus, KextState::kExitRefusedForApproval);
  EXPECT_EQ(RunKextTool("kextload", {"-r", "/k", "/k/Sensor.kext"}).exitStatus, 0);
  EXPECT_EQ(RunKextTool("kextload", {"-r", "/k", "/k/Missing.kext"}).exitStatus, 71);
  auto loaded = KextState::Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->LoadedPath("com.quorvantine.sensor"), "/k/Sensor.kext");

  // A module holding the sensor keeps it loaded until the module goes.
  loaded->MarkLoaded("com.quorvantine.sensor.QVAA", "/k/QVAA.kext");
  ASSERT_TRUE(loaded->Save());
  EXPECT_EQ(RunKextTool("kextunload", {"-b", "com.quorvantine.sensor"}).exitStatus, 1);
  const auto listing = RunKextTool("kextstat", {}).standardOutput;
  EXPECT_NE(listing.find(" com.quorvantine.sensor (1.0.0)"), std::string::npos);
  EXPECT_NE(listing.find(" com.quorvantine.sensor.QVAA (1.0.0)"), std::string::npos);
  EXPECT_EQ(RunKextTool("kextunload", {"-b", "com.quorvantine.sensor.QVAA"}).exitStatus, 0);
  EXPECT_EQ(RunKextTool("kextunload", {"-b", "com.quorvantine.sensor"}).exitStatus, 0);
  EXPECT_EQ(RunKextTool("kextunload", {"-b", "com.quorvantine.sensor"}).exitStatus, 1);  // not loaded any more
  EXPECT_TRUE(KextState::Load()->LoadedIds().empty());

  const auto calls = ReadKextToolCalls();
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[0], (KextToolCall{{"kextload", "-r", "/k", "/k/QVAA.kext"}, 27}));
  EXPECT_EQ(calls[4], (KextToolCall{{"kextstat"}, 0}));
  ClearKextToolCalls();
  EXPECT_TRUE(ReadKextToolCalls().empty());
}

TEST(KextTools, AnUnreadableStateFailsEveryTool) {
  TemporaryRoot root;
  std::filesystem::create_directories(std::filesystem::path(KextState::StatePath()).parent_path());
  std::ofstream(KextState::StatePath()) << "nonsense line\n";
  EXPECT_FALSE(KextState::Load());
  EXPECT_EQ(RunKextTool("kextstat", {}).exitStatus, 1);
}

}  // namespace
