#include "Platform/Xpc/RemoteConnection.h"

#include <cerrno>
#include <chrono>

namespace Platform::Xpc {
namespace {

// A call waits for its answer as long as the connection lives; invalidate cuts it off.
constexpr std::chrono::milliseconds kNoTimeLimit = std::chrono::hours(24 * 365);

}  // namespace

std::shared_ptr<RemoteConnection> RemoteConnection::initWithMachServiceName(std::string serviceName) {
  return std::make_shared<RemoteConnection>(std::move(serviceName));
}

RemoteConnection::RemoteConnection(std::string serviceName)
    : serviceName_(std::move(serviceName)),
      queue_(Dispatch::Queue::CreateSerial("qv.xpc.connection." + serviceName_)) {}

RemoteConnection::~RemoteConnection() { invalidate(); }

void RemoteConnection::send(std::string selector, std::function<void(std::string)> reply,
                            std::function<void(int)> error) {
  {
    std::lock_guard guard(mutex_);
    if (invalidated_) return;
  }
  queue_->Async([this, selector = std::move(selector), reply = std::move(reply), error = std::move(error)] {
    Perform(selector, reply, error);
  });
}

void RemoteConnection::Perform(const std::string& selector, const std::function<void(std::string)>& reply,
                               const std::function<void(int)>& error) {
  std::shared_ptr<Client> client;
  {
    std::lock_guard guard(mutex_);
    if (invalidated_) return;
    client = client_;
  }
  if (!client) {
    auto made = Client::Connect(serviceName_);
    if (!made) {
      std::lock_guard guard(mutex_);
      if (!invalidated_) error(made.error());
      return;
    }
    client = std::move(*made);
    std::lock_guard guard(mutex_);
    if (invalidated_) return;
    client_ = client;
  }
  auto answer = client->Call(selector, kNoTimeLimit);
  std::unique_lock lock(mutex_);
  if (invalidated_) return;
  // A broken connection is made afresh by the next call.
  if (!answer) client_.reset();
  lock.unlock();
  // The blocks run outside the lock (they may send again); invalidate waits for them on the queue.
  if (answer) {
    reply(std::move(*answer));
  } else {
    error(answer.error());
  }
}

void RemoteConnection::invalidate() {
  {
    std::lock_guard guard(mutex_);
    if (!invalidated_) {
      invalidated_ = true;
      if (client_) client_->Cancel();
    }
  }
  // Everything queued before this point has seen the flag or finished.
  queue_->Sync([] {});
}

}  // namespace Platform::Xpc
