#pragma once
// The request handlers installed on a channel connected to the simulator, under a temporary root that
// also holds the packet filter's files and the pfctl stub; requests go in as the kernel sends them and
// their replies come back as the simulator records them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/KernelSim/PfService.h"
#include "Platform/PfDevice/PfRecords.h"
#include "Platform/Root/Root.h"
#include "Source/Actors/Firewall/Pf/PfEnabler.h"
#include "Source/SSLDaemon/Handlers/RequestHandlers.h"
#include "Tests/Source/SSLDaemon/ChannelFixture.h"

namespace HandlerTesting {

using namespace ChannelTesting;

inline std::uint32_t Word(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  if (offset + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}
inline std::vector<std::uint8_t> Words(std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> bytes(words.size() * 4);
  std::size_t offset = 0;
  for (const std::uint32_t word : words) {
    std::memcpy(bytes.data() + offset, &word, 4);
    offset += 4;
  }
  return bytes;
}
inline std::vector<std::uint8_t> Concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class HandlerFixture : public ChannelFixture {
 protected:
  void SetUp() override {
    ChannelFixture::SetUp();
    namespace fs = std::filesystem;
    fs::create_directories(root_ / "etc/pf.anchors");
    fs::create_directories(root_ / "sbin");
    std::ofstream(root_ / "etc/pf.conf") << "anchor \"com.apple/*\"\n";
    fs::copy_file(QV_BINARY_DIR "/Tools/Stubs/pfctl/pfctl", root_ / "sbin/pfctl");
    ASSERT_TRUE(simulator_->Publish(Platform::PfDevice::kServiceName, pf_));
    InstallRequestHandlers();
    ASSERT_EQ(ConnectOnLoop(), KERN_SUCCESS);
    ASSERT_TRUE(service_->WaitForRequestPort(kWaitMs));
  }
  void TearDown() override {
    while (Pf::PfEnabler::ReferenceCount() > 0) Pf::PfEnabler::Release();
    ChannelFixture::TearDown();
  }

  // Sends one request and returns its one reply.
  std::vector<std::uint8_t> Exchange(const std::vector<std::uint8_t>& request, std::int32_t token = 7) {
    service_->ClearReplies();
    EXPECT_TRUE(service_->SendRequest(token, request));
    if (!service_->WaitForReplies(1, kWaitMs)) {
      ADD_FAILURE() << "no reply";
      return {};
    }
    const auto replies = service_->Replies();
    EXPECT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies.front().token, token);
    return replies.front().bytes;
  }
  // The status of the CmdReturn that answers `request`.
  std::uint32_t StatusOf(const std::vector<std::uint8_t>& request) {
    const auto reply = Exchange(request);
    const ParsedReturn parsed = ParseCmdReturn(reply);
    EXPECT_EQ(parsed.command, 0xDD03);
    return parsed.status;
  }

  static std::vector<std::uint8_t> PathRequest(std::uint16_t command, std::string_view path, std::uint32_t id = 1) {
    return Service::MakeRequest(command, 1, id, Bytes(path));
  }
  static std::vector<std::uint8_t> RenameRequest(std::string_view from, std::string_view to) {
    return Service::MakeRequest(0xDD02, 1, 2,
                                Concat(Concat(Words({static_cast<std::uint32_t>(from.size()), 0}), Bytes(from)), Bytes(to)));
  }
  static std::vector<std::uint8_t> ListRequest(std::string_view path, std::uint32_t echo = 0xABCD1234) {
    return Service::MakeRequest(0xDD25, 1, 0x25, Concat(Words({echo, 0}), Bytes(path)));
  }
  static std::string Real(const std::string& path) { return Platform::SystemPath(path); }

  std::shared_ptr<Platform::KernelSim::PfService> pf_ = std::make_shared<Platform::KernelSim::PfService>();
};

}  // namespace HandlerTesting
