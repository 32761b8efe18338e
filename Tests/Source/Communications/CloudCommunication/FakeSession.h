#pragma once
// A cloud session that connects, sends and receives as a test tells it: sends answer from a script
// (success when it runs out) and are recorded; a receive waits until the test delivers messages or the
// session is cancelled (which completes it with the cancellation, as the real one does). Messages
// delivered together behave like those of one read: the first completes the receive waiting for it, the
// others complete the receives that follow at once, on the receiver's thread. A test can also hold back
// what a cancel completes and reports (as a stream whose I/O thread records its end a moment later),
// fail the waiting receive (the cloud hung up), and make sends wait until the session is cancelled (a
// peer that stopped reading).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "Source/Communications/CloudContext/CloudContext.h"
#include "Source/Communications/Session/CloudSession.h"
#include "Source/Communications/Session/CloudSessionStreamTask.h"
#include "Tests/Platform/Tls/TlsTestSupport.h"

namespace CloudTesting {

class FakeSession : public Communications::CloudSession {
 public:
  using SendOutcome = std::expected<void, Communications::CloudSessionError>;

  // Moves the context's state as the real session does.
  std::expected<UuidBytes, Communications::CloudSessionError> connect() override {
    std::lock_guard lock(mutex_);
    if (context) {
      context->state = connectResult ? Communications::CloudContext::State::connected
                                     : Communications::CloudContext::State::disconnected;
      context->delay = connectResult ? 0 : Communications::NextBackOffDelay(context->delay);
    }
    connected.Set(true);
    return connectResult;
  }
  SendOutcome send(const Communications::CloudProtoMessage& message) override {
    std::unique_lock lock(mutex_);
    if (blockSends_) {
      ++blockedSends_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return cancelled_; });
      return std::unexpected(Communications::CloudSessionError(Platform::Tls::CancelledError()));
    }
    sent.push_back(message.Description());
    if (const auto* event = message.As<Communications::CloudProtoEvent>()) sentTxIDs.push_back(event->txID);
    if (sendOutcomes.empty()) return {};
    SendOutcome outcome = sendOutcomes.front();
    sendOutcomes.pop_front();
    return outcome;
  }
  void receiveHeader(Communications::ReceiveCompletion completion) override {
    std::unique_lock lock(mutex_);
    if (cancelled_) {
      lock.unlock();
      completion(std::unexpected(Communications::CloudSessionError(Platform::Tls::CancelledError())));
      return;
    }
    ++receives_;
    receiveAsked_.notify_all();
    if (!read_.empty()) {
      Communications::ReceiveResult result = TakeRead();
      lock.unlock();
      completion(std::move(result));
      return;
    }
    pending_ = std::move(completion);
  }
  // Delivers `messages` as one read, on this thread, once a receive waits for them (bounded wait; false
  // when none came).
  bool Deliver(std::vector<Communications::MessagePtr> messages) {
    Communications::ReceiveCompletion waiting;
    Communications::ReceiveResult first;
    {
      std::unique_lock lock(mutex_);
      if (!receiveAsked_.wait_for(lock, std::chrono::seconds(20), [&] { return pending_ != nullptr; })) return false;
      for (auto& message : messages) read_.push_back(std::move(message));
      waiting = std::move(pending_);
      pending_ = nullptr;
      first = TakeRead();
    }
    waiting(std::move(first));
    return true;
  }
  // Waits until `count` receives in all were asked for (bounded wait).
  bool AwaitReceives(std::size_t count) {
    std::unique_lock lock(mutex_);
    return receiveAsked_.wait_for(lock, std::chrono::seconds(20), [&] { return receives_ >= count; });
  }
  // Completes the waiting receive with `error`, on this thread, once a receive waits (bounded wait;
  // false when none came).
  bool FailReceive(Communications::CloudSessionError error) {
    Communications::ReceiveCompletion waiting;
    {
      std::unique_lock lock(mutex_);
      if (!receiveAsked_.wait_for(lock, std::chrono::seconds(20), [&] { return pending_ != nullptr; })) return false;
      waiting = std::move(pending_);
      pending_ = nullptr;
    }
    waiting(std::unexpected(std::move(error)));
    return true;
  }
  // From now on a cancel leaves the waiting receive waiting until ReleaseCancelledReceive, and
  // taskError reports nothing until then.
  void HoldBackCancellation() {
    std::lock_guard lock(mutex_);
    holdBack_ = true;
  }
  void ReleaseCancelledReceive() {
    Communications::ReceiveCompletion held;
    {
      std::lock_guard lock(mutex_);
      holdBack_ = false;
      held = std::move(held_);
      held_ = nullptr;
    }
    if (held) held(std::unexpected(Communications::CloudSessionError(Platform::Tls::CancelledError())));
  }
  // From now on sends wait until the session is cancelled, and then fail.
  void BlockSends() {
    std::lock_guard lock(mutex_);
    blockSends_ = true;
  }
  // Waits until a send waits (bounded wait).
  bool AwaitBlockedSend() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return blockedSends_ > 0; });
  }
  // How often the session was cancelled.
  int Cancels() const {
    std::lock_guard lock(mutex_);
    return cancels_;
  }
  void invalidateAndCancel() override {
    Communications::ReceiveCompletion pending;
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      ++cancels_;
      changed_.notify_all();
      pending = std::move(pending_);
      pending_ = nullptr;
      if (holdBack_) held_ = std::move(pending);
      if (context) {
        context->state = Communications::CloudContext::State::disconnected;
        context->delay = Communications::NextBackOffDelay(context->delay);
      }
    }
    if (pending) pending(std::unexpected(Communications::CloudSessionError(Platform::Tls::CancelledError())));
  }
  std::optional<Platform::Tls::Error> taskError() const override {
    std::lock_guard lock(mutex_);
    if (cancelled_ && !holdBack_) return Platform::Tls::CancelledError();
    return std::nullopt;
  }

  // The component may make a new session (this same object) while the last one's receive chain is
  // still cancelling it, so the context is swapped under the lock.
  void Attach(std::shared_ptr<Communications::CloudContext> newContext) {
    std::lock_guard lock(mutex_);
    context = std::move(newContext);
  }

  std::expected<UuidBytes, Communications::CloudSessionError> connectResult = UuidBytes{};
  TlsTesting::Once<bool> connected;
  std::deque<SendOutcome> sendOutcomes;
  std::vector<std::string> sent;
  std::vector<std::uint64_t> sentTxIDs;
  std::vector<std::uint64_t> SentTxIDs() const {
    std::lock_guard lock(mutex_);
    return sentTxIDs;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Communications::CloudContext> context;
  bool cancelled_ = false;
  int cancels_ = 0;
  bool holdBack_ = false;
  Communications::ReceiveCompletion held_;  // the receive a held-back cancel did not complete
  bool blockSends_ = false;
  int blockedSends_ = 0;
  std::condition_variable changed_;
  Communications::ReceiveCompletion pending_;
  std::deque<Communications::MessagePtr> read_;  // delivered, not received yet
  std::size_t receives_ = 0;
  std::condition_variable receiveAsked_;

  Communications::ReceiveResult TakeRead() {
    Communications::MessagePtr message = std::move(read_.front());
    read_.pop_front();
    return message;
  }
};

}  // namespace CloudTesting
