#pragma once
// The gateway against the in-process kernel simulator under a temporary root, with its log captured.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Source/Morvekd/KernelExtension/GatewayLog.h"
#include "Source/Morvekd/KernelExtension/KernelExtension.h"
#include "Tests/Platform/KernelClient/SimFixture.h"

class LogCapture {
 public:
  struct Entry {
    GatewayLog::Level level;
    std::string function;
    std::string text;
  };
  LogCapture() {
    GatewayLog::SetSink([this](GatewayLog::Level level, std::string_view function, const std::string& text) {
      std::lock_guard guard(lock_);
      entries_.push_back({level, std::string(function), text});
      changed_.notify_all();
    });
  }
  ~LogCapture() { GatewayLog::SetSink({}); }
  std::vector<Entry> Entries() const {
    std::lock_guard guard(lock_);
    return entries_;
  }
  bool WaitForCount(std::size_t count) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return entries_.size() >= count; });
  }

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<Entry> entries_;
};

class GatewayTest : public SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    gateway_ = KernelExtension::makeInstance();
  }
  void TearDown() override {
    gateway_.reset();
    SimulatorTest::TearDown();
  }
  std::vector<std::uint32_t> Selectors() const {
    std::vector<std::uint32_t> selectors;
    for (const auto& call : agent_->Calls()) selectors.push_back(call.selector);
    return selectors;
  }

  LogCapture log_;
  std::shared_ptr<KernelExtension> gateway_;
};
