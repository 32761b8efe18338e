#pragma once
// The client's side of a service connection as the object layer uses it: nothing is waited for by the
// caller. Calls go out in order on the connection's own serial queue, which connects on the first call
// (and again after the service closed the connection); each answer goes to the call's reply block on
// that queue, and a connection that cannot be made or breaks goes to the call's error block instead. A
// caller that wants the answer within some time waits on its own semaphore.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Xpc/Xpc.h"

namespace Platform::Xpc {

class RemoteConnection {
 public:
  static std::shared_ptr<RemoteConnection> initWithMachServiceName(std::string serviceName);
  explicit RemoteConnection(std::string serviceName);
  ~RemoteConnection();
  RemoteConnection(const RemoteConnection&) = delete;
  RemoteConnection& operator=(const RemoteConnection&) = delete;

  const std::string& serviceName() const { return serviceName_; }

  // Sends `selector`. On the connection's queue, exactly one of the blocks runs, unless the connection
  // is invalidated first: `reply` with the answer, or `error` with errno's value (ENOENT or
  // ECONNREFUSED when nobody serves the name, ECONNRESET when the service closed the connection or
  // refused the client, EMSGSIZE for an oversized answer).
  void send(std::string selector, std::function<void(std::string)> reply, std::function<void(int)> error);

  // Ends the connection: a call in progress is cut off, and neither block of it or of any other call
  // runs afterwards. Returns once no block of the connection runs. Not from a reply or error block.
  void invalidate();

 private:
  void Perform(const std::string& selector, const std::function<void(std::string)>& reply,
               const std::function<void(int)>& error);

  const std::string serviceName_;
  std::mutex mutex_;
  bool invalidated_ = false;
  // Made, used and dropped on the queue; Cancel reaches it from invalidate under the mutex.
  std::shared_ptr<Client> client_;
  std::shared_ptr<Dispatch::Queue> queue_;
};

}  // namespace Platform::Xpc
