#pragma once
// A temporary root holding /Library/QV, the kernel-extension tool stubs and the real grep and rm where
// the daemon runs them; every log line recorded.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/KernelSim/KextState.h"
#include "Platform/Root/Root.h"
#include "Tests/CoreUtils/LoggingTestSupport.h"
#include "Tests/Platform/Root/TemporaryRoot.h"

class KextRootFixture : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Platform::KernelSim::InstallKextTools(QV_KEXT_TOOL));
    std::filesystem::create_directories(Platform::SystemPath("/Library/QV"));
  }

  static void Write(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(Platform::SystemPath(path)).parent_path());
    std::ofstream(Platform::SystemPath(path), std::ios::binary | std::ios::trunc) << bytes;
  }
  static void Write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    Write(path, std::string(bytes.begin(), bytes.end()));
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(Platform::SystemPath(path), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }
  static bool Exists(const std::string& path) {
    return std::filesystem::exists(std::filesystem::symlink_status(Platform::SystemPath(path)));
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    if (::stat(Platform::SystemPath(path).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  bool HasLog(const std::string& text) const {
    for (const std::string& line : log_.Texts()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  static Platform::KernelSim::KextState State() {
    auto state = Platform::KernelSim::KextState::Load();
    EXPECT_TRUE(state.has_value());
    return state.value_or(Platform::KernelSim::KextState{});
  }
  // The calls of one tool, each as its arguments.
  static std::vector<std::vector<std::string>> Calls(const std::string& tool) {
    std::vector<std::vector<std::string>> calls;
    for (const auto& call : Platform::KernelSim::ReadKextToolCalls()) {
      if (call.argv.at(0) == tool) calls.emplace_back(call.argv.begin() + 1, call.argv.end());
    }
    return calls;
  }

  ScopedLogRecording log_;
  TemporaryRoot root_;
};
