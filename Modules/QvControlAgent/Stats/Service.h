#pragma once
// The client of the sensor daemon's statistics service "com.quorvantine.morvekd.Service": a connection
// and its remote proxy, and the one call statisticsWithReply:, whose answer is waited for a bounded time.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "Platform/Xpc/RemoteConnection.h"

namespace QvControlAgent {

// The daemon's service as the tool calls it: the call goes out on the connection's queue, and the
// reply block runs there later (or never).
class MorvekServiceProxy {
 public:
  virtual ~MorvekServiceProxy() = default;
  virtual void statisticsWithReply(std::function<void(std::string)> reply) = 0;
};

class Service {
 public:
  // The wait for the daemon's answer: 10 s. The environment variable MORVEKCTL_STATS_WAIT_MS (1 to
  // 600000 milliseconds) shortens or lengthens it for tests and the demo.
  static std::uint64_t answerWaitTicks();

  // `errorOutput` gets the "XPC connection error: ..." lines (standard output unless a test says
  // otherwise).
  explicit Service(std::FILE* errorOutput = stdout) : errorOutput_(errorOutput) {}
  ~Service() { invalidate(); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Makes the connection and its proxy; true when a proxy is held. The service is only reached by the
  // first call: a daemon that is not running, or refuses the client, is reported then, on the
  // connection's queue, as "XPC connection error: " and the error's description.
  bool connect();
  // Asks the daemon and waits up to answerWaitTicks on the current clock: (true, its text), or (false,
  // "Failed to connect with daemon"). An answer that comes after the wait is dropped; it never touches
  // the state of a call that has returned.
  std::pair<bool, std::string> statistics();
  // Closes the connection; an answer still on its way is dropped.
  void invalidate();

 private:
  std::FILE* errorOutput_;
  std::shared_ptr<Platform::Xpc::RemoteConnection> connection_;
  std::shared_ptr<MorvekServiceProxy> proxy_;
};

}  // namespace QvControlAgent
