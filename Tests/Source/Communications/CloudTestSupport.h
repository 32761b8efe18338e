#pragma once
// Helpers for the cloud session and component tests: the embedded configuration's communication record
// pointed at a loopback test cloud, a recorder of the agent session events, and a captured log.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CoreUtils/QVMLogMessage.h"
#include "CoreUtils/QVMLogger.h"
#include "CoreUtils/QVMLogging.h"
#include "Source/Communications/CloudCommunication/CloudCommunication.h"
#include "Source/Communications/Session/AgentSessionEvents.h"
#include "Source/Communications/Session/CloudSessionStreamTask.h"
#include "Source/Core/Configuration/ConfigurationManager.h"
#include "Source/Core/Configuration/QVCommsConfiguration.h"
#include "Tests/Platform/KernelClient/SimFixture.h"
#include "Tests/Platform/Tls/TlsTestSupport.h"

namespace CloudTesting {

// The embedded configuration, loaded, with its communication record naming `port` (the host stays
// "localhost" and the pin stays the test leaf's) and the log size `logSize`. `pins` false empties the
// pin list.
class CommsRecord {
 public:
  explicit CommsRecord(std::uint16_t port, bool pins = true, std::uint32_t logSize = 0) {
    using namespace ConfigurationManager;
    EXPECT_EQ(loaded_.Load(EmbeddedConfigZero()), STATUS_SUCCESS);
    RootRecord root;
    EXPECT_EQ(loaded_.Reader().ReadRoot(&root), STATUS_SUCCESS);
    EXPECT_EQ(loaded_.Reader().ReadSingleton(root, 0, &entry_), STATUS_SUCCESS);
    auto* record = const_cast<std::uint8_t*>(entry_.record);
    std::memcpy(record + 8, &logSize, sizeof logSize);  // 12 bits, in units of 2048 records
    std::memcpy(record + 22, &port, sizeof port);
    if (!pins) std::memset(record + 24, 0, 2);
  }
  const ConfigurationManager::ConfigReader Reader() const { return loaded_.Reader(); }
  const ConfigurationManager::ConfigurableEntry& Entry() const { return entry_; }
  std::shared_ptr<QVCommsConfiguration> Configuration() const {
    return QVCommsConfiguration::initWithConfiguration(loaded_.Reader(), entry_);
  }

 private:
  ConfigurationManager::LoadedConfig loaded_;
  ConfigurationManager::ConfigurableEntry entry_;
};

class RecordingSessionEvents : public Communications::AgentSessionEvents {
 public:
  void throwConnectEvent(const Communications::AgentConnectFigures& figures) override {
    std::lock_guard lock(mutex_);
    connects_.push_back(figures);
  }
  void throwDisconnectEvent() override { ++disconnects_; }
  std::size_t Connects() const {
    std::lock_guard lock(mutex_);
    return connects_.size();
  }
  int Disconnects() const { return disconnects_; }

 private:
  mutable std::mutex mutex_;
  std::vector<Communications::AgentConnectFigures> connects_;
  std::atomic<int> disconnects_{0};
};

// The count of the widest period in the row `row` of the section `section` of the statistics text.
inline std::uint64_t SumOf(const std::string& text, const std::string& section, const std::string& row) {
  const std::size_t start = text.find(section);
  const std::size_t line = start == std::string::npos ? start : text.find("\n    " + row + " ", start);
  if (line == std::string::npos) {
    ADD_FAILURE() << "no row " << row << " under " << section << " in\n" << text;
    return 0;
  }
  const std::string cells = text.substr(line, text.find('\n', line + 1) - line);
  const std::size_t last = cells.find_last_not_of(' ');
  const std::size_t first = cells.find_last_of(' ', last) + 1;
  return std::stoull(cells.substr(first, last + 1 - first));
}

// Every message the object layer logs while it lives.
class CapturedLog {
 public:
  CapturedLog() {
    QVMLogging::setLoggingLevel(QVMLogLevelAll);
    QVMLogging::addLogger(logger_);
  }
  ~CapturedLog() {
    QVMLogging::flush();
    QVMLogging::removeLogger(logger_);
  }
  std::vector<std::string> Messages() const {
    QVMLogging::flush();
    return logger_->Messages();
  }
  bool Contains(const std::string& prefix) const {
    for (const std::string& message : Messages()) {
      if (message.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // Waits (real time, bounded) until a message beginning with `prefix` has been logged.
  bool WaitFor(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return logger_->WaitFor(prefix, limit);
  }

 private:
  class Logger : public QVMAbstractLogger {
   public:
    Logger() : QVMAbstractLogger("com.quorvantine.logging.test") {}
    void logMessage(const QVMLogMessage& message) override {
      std::lock_guard lock(mutex_);
      messages_.push_back(message.message());
      changed_.notify_all();
    }
    std::vector<std::string> Messages() const {
      std::lock_guard lock(mutex_);
      return messages_;
    }
    bool WaitFor(const std::string& prefix, std::chrono::milliseconds limit) const {
      std::unique_lock lock(mutex_);
      return changed_.wait_for(lock, limit, [&] {
        for (const std::string& message : messages_) {
          if (message.rfind(prefix, 0) == 0) return true;
        }
        return false;
      });
    }

   private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> messages_;
  };
  std::shared_ptr<Logger> logger_ = std::make_shared<Logger>();
};

// The kernel simulator under a temporary root with the agent published (for the containment exemptions,
// the agent id and the cloud queues), sessions that trust the test authority, and no cloud
// communication component left over from the test.
class CloudFixture : public SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    ASSERT_TRUE(Publish());
    Communications::CloudSessionStreamTask::setTrustAnchorsFile(TlsTesting::PkiFile("ca.pem"));
  }
  void TearDown() override {
    Communications::CloudCommunication::clearShared();
    Communications::CloudSessionStreamTask::setTrustAnchorsFile("");
    SimulatorTest::TearDown();
  }
};

}  // namespace CloudTesting
