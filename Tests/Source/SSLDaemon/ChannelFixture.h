#pragma once
// The request channel against the simulator's "SensorUserService" under a temporary root, its
// callbacks running on a run loop of the test's own thread, every log line recorded.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/KernelSim/SensorUserService.h"
#include "Platform/KernelSim/Simulator.h"
#include "Platform/RunLoop/RunLoop.h"
#include "Source/SSLDaemon/Channel/Channel.h"
#include "Tests/CoreUtils/LoggingTestSupport.h"
#include "Tests/Platform/Root/TemporaryRoot.h"
#include "Tests/Support/HangBound.h"

namespace ChannelTesting {

// Waits for what must arrive: a loaded machine is only slow, so the bound is the hang bound.
constexpr int kWaitMs = std::chrono::duration_cast<std::chrono::milliseconds>(TestSupport::kHangBound).count();
using Service = Platform::KernelSim::SensorUserService;

// A request message as the kernel sends it: the Mach header with the token as its id, then the request.
inline std::vector<std::uint8_t> Message(std::int32_t token, const std::vector<std::uint8_t>& request) {
  std::vector<std::uint8_t> message(24 + request.size(), 0);
  const auto size = static_cast<std::uint32_t>(message.size());
  std::memcpy(message.data() + 4, &size, 4);
  std::memcpy(message.data() + 20, &token, 4);
  if (!request.empty()) std::memcpy(message.data() + 24, request.data(), request.size());
  return message;
}

inline std::vector<std::uint8_t> Bytes(std::string_view text, bool terminated = true) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  if (terminated) bytes.push_back(0);
  return bytes;
}

struct ParsedReturn {
  std::uint16_t command, version;
  std::uint32_t length, requestId, status;
};
inline ParsedReturn ParseCmdReturn(const std::vector<std::uint8_t>& bytes) {
  ParsedReturn parsed{};
  EXPECT_EQ(bytes.size(), 16u);
  if (bytes.size() < 16) return parsed;
  std::memcpy(&parsed.command, bytes.data(), 2);
  std::memcpy(&parsed.version, bytes.data() + 2, 2);
  std::memcpy(&parsed.length, bytes.data() + 4, 4);
  std::memcpy(&parsed.requestId, bytes.data() + 8, 4);
  std::memcpy(&parsed.status, bytes.data() + 12, 4);
  return parsed;
}

class ChannelFixture : public testing::Test {
 protected:
  void SetUp() override {
    simulator_ = Platform::KernelSim::Simulator::Start();
    ASSERT_NE(simulator_, nullptr);
    service_ = std::make_shared<Service>();
    ASSERT_TRUE(simulator_->Publish(Service::kServiceName, service_));
    SetChannelRunLoop(&loop_);
    thread_ = std::thread([this] { loop_.Run(); });
  }

  void TearDown() override {
    OnLoop([] { ShutdownChannel(); });
    for (std::uint16_t command = UserProto::kFirstCommand; command <= UserProto::kLastCommand; ++command) {
      SetRequestHandler(command, nullptr);
    }
    loop_.Stop();
    thread_.join();
    SetChannelRunLoop(nullptr);
    simulator_.reset();
  }

  // Runs `fn` on the channel's run loop and waits for it.
  void OnLoop(std::function<void()> fn) {
    std::promise<void> done;
    loop_.PerformBlock([&] {
      fn();
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  }

  kern_return_t ConnectOnLoop() {
    kern_return_t result = KernReturn(0xFFFFFFFF);
    OnLoop([&] { result = ConnectAndRegister(&callback); });
    return result;
  }

  // Hands a message to the request callback on the run loop, as the port does.
  void Deliver(std::vector<std::uint8_t> message) {
    OnLoop([&] { callback(MACH_PORT_NULL, message.data(), static_cast<long>(message.size()), nullptr); });
  }

  // Waits until a recorded line contains `text` (errors are written before their call returns; the
  // other levels are flushed here).
  bool WaitForLog(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (HasLog(text)) return true;
      std::this_thread::yield();
    }
    return false;
  }
  bool HasLog(const std::string& text) const {
    for (const std::string& line : log_.Texts()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  ScopedLogRecording log_;
  TemporaryRoot root_;
  std::unique_ptr<Platform::KernelSim::Simulator> simulator_;
  std::shared_ptr<Service> service_;
  Platform::RunLoop loop_;
  std::thread thread_;
};

}  // namespace ChannelTesting
