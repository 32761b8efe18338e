#pragma once
// The packet-filter library against the kernel simulator's packet filter, under a temporary root with
// /etc/pf.conf, the anchor folder and the recording pfctl stub in place, and the log recorded.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/KernelSim/PfService.h"
#include "Platform/KernelSim/Simulator.h"
#include "Source/Actors/Firewall/Pf/NpmRule.h"
#include "Source/Actors/Firewall/Pf/PfEnabler.h"
#include "Tests/CoreUtils/LoggingTestSupport.h"
#include "Tests/Platform/Root/TemporaryRoot.h"

namespace FirewallTest {

namespace fs = std::filesystem;
namespace Pf = Platform::PfDevice;
using PfRule = Platform::KernelSim::PfService::Rule;

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A filter rule as an anchor holds it.
inline PfRule MakePfRule(std::uint8_t af, std::uint8_t action, std::uint8_t direction, std::uint8_t proto = 6) {
  PfRule rule;
  rule.rule.af = af;
  rule.rule.action = action;
  rule.rule.direction = direction;
  rule.rule.proto = proto;
  return rule;
}
inline PfRule AnchorCall(const std::string& name) {
  PfRule rule = MakePfRule(0, Pf::kActionPass, 0, 0);
  rule.anchorCall = name;
  return rule;
}

// A product rule: IPv4 unless told otherwise, both sides' address given as the last byte.
inline _NPM_RULE MakeNpmRule(std::uint8_t direction, std::uint8_t action, std::uint8_t family = kNpmFamilyIPv4) {
  _NPM_RULE rule;
  NetworkPolicy::InitializeRule(&rule, sizeof rule);
  rule.local.family = family;
  rule.remote.family = family;
  rule.direction = direction;
  rule.action = action;
  rule.flags = 1;
  return rule;
}

class PfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "etc/pf.anchors");
    fs::create_directories(root_ / "sbin");
    WriteText(root_ / "etc/pf.conf", "scrub-anchor \"com.apple/*\"\nanchor \"com.apple/*\"\n");
    fs::copy_file(QV_BINARY_DIR "/Tools/Stubs/pfctl/pfctl", root_ / "sbin/pfctl");
    simulator_ = Platform::KernelSim::Simulator::Start();
    ASSERT_NE(simulator_, nullptr);
    ASSERT_TRUE(simulator_->Publish(Pf::kServiceName, pf_));
  }
  void TearDown() override {
    while (::Pf::PfEnabler::ReferenceCount() > 0) ::Pf::PfEnabler::Release();
    simulator_.reset();
  }

  // Each pfctl run's arguments, in order.
  std::vector<std::string> PfctlCalls() const {
    std::vector<std::string> calls;
    std::istringstream in(ReadText(root_ / "var/qvstubs/pfctl/calls"));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }
  void PfctlAnswers(const std::string& output, int exitStatus = 0) {
    fs::create_directories(root_ / "var/qvstubs/pfctl");
    WriteText(root_ / "var/qvstubs/pfctl/stdout", output);
    WriteText(root_ / "var/qvstubs/pfctl/exit", std::to_string(exitStatus));
  }
  bool Logged(const std::string& text) const {
    const auto texts = log_.Texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }
  bool LoggedStartingWith(const std::string& prefix) const {
    for (const auto& text : log_.Texts()) {
      if (text.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  std::string AnchorFile() const { return root_ / "etc/pf.anchors/com.quorvantine"; }

  TemporaryRoot root_;
  ScopedLogRecording log_;
  std::shared_ptr<Platform::KernelSim::PfService> pf_ = std::make_shared<Platform::KernelSim::PfService>();
  std::unique_ptr<Platform::KernelSim::Simulator> simulator_;
};

}  // namespace FirewallTest
