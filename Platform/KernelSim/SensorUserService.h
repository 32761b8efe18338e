#pragma once
// The kernel side of the sensor's request user client "SensorUserService": connection type 0, a
// notification port of type 0 on which the kernel sends its requests to user space, and method 0 on
// which user space answers them. A request travels as one Mach message: a 24-byte message header whose
// message id (offset 20) carries the request's token, followed by the request (12-byte common header
// and body). A reply arrives as method 0 with the token as its one scalar input and the reply as
// structure input; the kernel's status for it goes back as one scalar output.
//
// Tests send requests (well-formed or raw), wait for and read the replies, and script the answers.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Platform/KernelSim/Simulator.h"

namespace Platform::KernelSim {

class SensorUserService : public UserClient {
 public:
  static constexpr const char* kServiceName = "SensorUserService";
  static constexpr std::size_t kMachHeaderSize = 24;

  struct Reply {
    ConnectionId connection;
    std::int64_t token;  // the scalar input, as the kernel reads it back
    std::vector<std::uint8_t> bytes;
  };

  ~SensorUserService() override;

  // A request: the 12-byte header {command, version, length, request id} and the body. The length
  // field is the request's size unless `lengthField` says otherwise.
  static std::vector<std::uint8_t> MakeRequest(std::uint16_t command, std::uint16_t version, std::uint32_t requestId,
                                               std::span<const std::uint8_t> body = {},
                                               std::optional<std::uint32_t> lengthField = std::nullopt);

  // --- requests towards user space, on the port of the connection that registered one last
  bool HasRequestPort() const;
  bool WaitForRequestPort(int timeoutMs) const;
  // Registrations of a request port so far (every connection counted).
  std::uint64_t PortRegistrations() const;
  bool WaitForPortRegistrations(std::uint64_t count, int timeoutMs) const;
  // Sends the Mach header with `token` as its message id, then `request`.
  bool SendRequest(std::int32_t token, std::span<const std::uint8_t> request);
  // Sends raw bytes as one message (too short, malformed).
  bool SendRawMessage(std::span<const std::uint8_t> message);

  // --- replies from user space (method 0)
  std::vector<Reply> Replies() const;
  void ClearReplies();
  bool WaitForReplies(std::size_t count, int timeoutMs) const;
  // The status method 0 gives back for each reply (0 by default).
  void SetReplyStatus(std::uint64_t status);
  // Makes method 0 fail with `code` (the reply is not recorded); nullopt clears.
  void FailReplies(std::optional<kern_return_t> code);
  void RefuseOpen(std::optional<kern_return_t> code);
  std::size_t OpenConnections() const;

  // --- UserClient
  kern_return_t Open(ConnectionId connection, std::uint32_t type) override;
  kern_return_t Call(ConnectionId connection, std::uint32_t selector, std::span<const std::uint64_t> scalarsIn,
                     std::span<const std::uint8_t> structIn, std::uint32_t scalarOutCapacity,
                     std::uint32_t structOutCapacity, std::vector<std::uint64_t>& scalarsOut,
                     std::vector<std::uint8_t>& structOut) override;
  kern_return_t MapMemory(ConnectionId connection, std::uint32_t memoryType, int* fd, std::uint64_t* size) override;
  kern_return_t SetNotificationPort(ConnectionId connection, std::uint32_t type, int sendFd,
                                    std::uint64_t reference) override;
  void Closed(ConnectionId connection) override;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::map<ConnectionId, bool> open_;
  std::map<ConnectionId, int> ports_;  // request port per connection
  std::optional<ConnectionId> latestPort_;
  std::uint64_t registrations_ = 0;
  std::vector<Reply> replies_;
  std::uint64_t replyStatus_ = 0;
  std::optional<kern_return_t> failReplies_;
  std::optional<kern_return_t> refuseOpen_;
};

}  // namespace Platform::KernelSim
