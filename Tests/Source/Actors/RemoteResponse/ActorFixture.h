#pragma once
// The remote-response actor on a bus stand-in: requests are handed to processEvent as the bus's adapter
// would, and every event the actor throws is recorded in its typed form.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Source/Actors/RemoteResponse/RemoteResponseActor.h"
#include "Source/Events/Typed/QVEventFactory.h"
#include "Source/Events/Values/QVUniversalFields.h"
#include "Tests/Source/Events/Typed/TypedFixture.h"

namespace RemoteResponseTest {

using Response = std::shared_ptr<QVEventRemoteCommandResponseMacV1>;
using Acknowledgment = std::shared_ptr<QVEventRemoteCommandAcknowledgmentMacV1>;

inline constexpr UuidBytes kCloudRequestId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct RequestSpec {
  std::uint32_t code = 1;
  std::string script;
  std::optional<std::string> args[10];
  std::uint32_t sequenceNumber = 1;
  std::uint32_t sequenceTotal = 1;
  bool withCloudRequestId = true;
  std::string directory = "/";
  std::optional<std::string> name = std::nullopt;  // "cmd-" + code when absent
};

class ActorTest : public TypedTest::TypedFixture {
 protected:
  // Fast polls and small limits, so the limits are reached in milliseconds.
  static RemoteResponseActor::Settings FastSettings() {
    RemoteResponseActor::Settings settings;
    settings.pollIntervalTicks = Platform::TicksFromMilliseconds(5);
    settings.idleLimit = 119;
    settings.graceTicks = Platform::TicksFromMilliseconds(500);
    return settings;
  }

  void SetUp() override {
    TypedFixture::SetUp();
    bus_.onThrow = [this](IEvent* event) {
      auto typed = QVEventFactory::wrapEvent(event);
      event->Release();
      std::lock_guard guard(lock_);
      thrown_.push_back(std::move(typed));
      changed_.notify_all();
    };
    handle_ = QVFEventBus::initWithBusComponent(&bus_);
    MakeActor(FastSettings());
  }
  void TearDown() override {
    if (actor_ != nullptr) actor_->waitForQueuedCommands();
    actor_.reset();
    RemoteResponseActor::setDefaultSettings({});
    handle_.reset();
    Forget();
    TypedFixture::TearDown();
  }

  void MakeActor(const RemoteResponseActor::Settings& settings) {
    if (actor_ != nullptr) actor_->waitForQueuedCommands();
    RemoteResponseActor::setDefaultSettings(settings);
    actor_ = RemoteResponseActor::initWithContext(bus_.GetConfigurationContext());
    ASSERT_NE(actor_, nullptr);
    EXPECT_TRUE(actor_->start());
  }

  std::shared_ptr<QVEventRemoteCommandRequestMacV1> Request(const RequestSpec& spec) {
    std::shared_ptr<QVUniversalFields> universal;
    if (spec.withCloudRequestId) {
      universal = std::make_shared<QVUniversalFields>();
      universal->setCloudRequestId(kCloudRequestId);
    }
    auto request = QVEventRemoteCommandRequestMacV1::initWithCommandScript({
        .commandScript = spec.script,
        .commandName = spec.name.value_or("cmd-" + std::to_string(spec.code)),
        .commandCode = QVUInt32Number::numberWithValue(spec.code),
        .commandWorkingDirectory = spec.directory,
        .commandSequenceNumber = QVUInt32Number::numberWithValue(spec.sequenceNumber),
        .commandSequenceTotal = QVUInt32Number::numberWithValue(spec.sequenceTotal),
        .commandCloudTimeStamp = QVInt64Number::numberWithValue(0x1234567890),
        .commandArg1 = spec.args[0],
        .commandArg2 = spec.args[1],
        .commandArg3 = spec.args[2],
        .commandArg4 = spec.args[3],
        .commandArg5 = spec.args[4],
        .commandArg6 = spec.args[5],
        .commandArg7 = spec.args[6],
        .commandArg8 = spec.args[7],
        .commandArg9 = spec.args[8],
        .commandArg10 = spec.args[9],
        .universalFields = universal,
    });
    EXPECT_NE(request, nullptr);
    return request;
  }

  void Send(const RequestSpec& spec) { actor_->processEvent(Request(spec), handle_, 0); }

  // Forgets the events thrown so far.
  void Forget() {
    std::lock_guard guard(lock_);
    thrown_.clear();
  }
  // Every event thrown so far.
  std::vector<std::shared_ptr<QVEvent>> Thrown() {
    std::lock_guard guard(lock_);
    return thrown_;
  }
  std::vector<Response> Responses() {
    std::vector<Response> responses;
    for (const auto& event : Thrown()) {
      if (auto response = std::dynamic_pointer_cast<QVEventRemoteCommandResponseMacV1>(event)) {
        responses.push_back(response);
      }
    }
    return responses;
  }
  // Waits (bounded) until `count` commands have had their last response (total not 0).
  std::vector<Response> WaitForFinalResponses(std::size_t count = 1) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, std::chrono::seconds(30), [&] {
      std::size_t finals = 0;
      for (const auto& event : thrown_) {
        auto response = std::dynamic_pointer_cast<QVEventRemoteCommandResponseMacV1>(event);
        if (response != nullptr && response->commandSequenceTotal()->value() != 0) ++finals;
      }
      return finals >= count;
    });
    guard.unlock();
    return Responses();
  }
  // Waits (bounded) until a response's standard output contains `text`.
  bool WaitForOutput(const std::string& text) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(30), [&] {
      for (const auto& event : thrown_) {
        auto response = std::dynamic_pointer_cast<QVEventRemoteCommandResponseMacV1>(event);
        if (response != nullptr && response->commandStdOut().value_or("").find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<QVEvent>> thrown_;
  std::shared_ptr<QVFEventBus> handle_;
  std::shared_ptr<RemoteResponseActor> actor_;
};

// The standard output of a command's responses joined, checking they are numbered 1..n with the total
// only on the last.
inline std::string JoinedOutput(const std::vector<Response>& responses) {
  std::string out;
  for (std::size_t i = 0; i < responses.size(); ++i) {
    EXPECT_EQ(responses[i]->commandSequenceNumber()->value(), i + 1);
    EXPECT_EQ(responses[i]->commandSequenceTotal()->value(), i + 1 == responses.size() ? i + 1 : 0u);
    out += responses[i]->commandStdOut().value_or("");
  }
  return out;
}

}  // namespace RemoteResponseTest
