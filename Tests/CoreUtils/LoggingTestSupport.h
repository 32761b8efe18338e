#pragma once
// A sink that records what it is given, and a fixture that leaves the shared logger clean.

#include "CoreUtils/QVMLogging.h"
#include "Tests/Support/HoldGate.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

class RecordingLogger : public QVMAbstractLogger {
 public:
  struct Line {
    QVMLogFlagOptions flags;
    std::string text;
    bool operator==(const Line&) const = default;
  };

  explicit RecordingLogger(std::string name = "com.quorvantine.logging.test") : QVMAbstractLogger(name) {}

  void logMessage(const QVMLogMessage& message) override {
    gate_.Pass();
    std::lock_guard lock(mutex_);
    lines_.push_back({message.flags(), textFor(message)});
    records_.push_back(message);
  }

  std::vector<Line> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const Line& line : Lines()) texts.push_back(line.text);
    return texts;
  }
  std::vector<QVMLogMessage> Records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // While held, the sink blocks inside logMessage (so later messages queue up behind it).
  void Hold() { gate_.Hold(); }
  void Release() { gate_.Release(); }
  void WaitUntilEntered(int count) { ASSERT_TRUE(gate_.WaitUntilEntered(count)) << "the sink was not entered"; }

 private:
  mutable std::mutex mutex_;
  HoldGate gate_;
  std::vector<Line> lines_;
  std::vector<QVMLogMessage> records_;
};

class SharedLoggingFixture : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  friend class ScopedLogRecording;
  static void Reset() {
    QVMLogging::setLoggingLevel(QVMLogLevelAll);
    QVMLogging::removeAllLoggers();
    QVMLogging::flush();
  }
};

// A recording logger as the only sink, at every level, for the object's life (for fixtures that
// derive from another base).
class ScopedLogRecording {
 public:
  ScopedLogRecording() {
    SharedLoggingFixture::Reset();
    QVMLogging::addLogger(logger);
  }
  ~ScopedLogRecording() { SharedLoggingFixture::Reset(); }
  ScopedLogRecording(const ScopedLogRecording&) = delete;
  ScopedLogRecording& operator=(const ScopedLogRecording&) = delete;

  // Every line logged so far, after the asynchronous ones are written.
  std::vector<RecordingLogger::Line> Lines() const {
    QVMLogging::flush();
    return logger->Lines();
  }
  std::vector<std::string> Texts() const {
    QVMLogging::flush();
    return logger->Texts();
  }

  const std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
};
