#pragma once
// The kernel side of the user clients: publishes services as SOCK_SEQPACKET sockets under the root and
// serves their connections on one thread. Each service's behaviour is a UserClient.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "NtCompat/KernReturn.h"

namespace Platform::KernelSim {

using ConnectionId = std::uint64_t;

// What a service does with the requests of its connections. Called on the simulator's thread, one
// request at a time per simulator.
class UserClient {
 public:
  virtual ~UserClient() = default;

  virtual kern_return_t Open(ConnectionId connection, std::uint32_t type) = 0;
  // `scalarsOut` and `structOut` come in empty; at most `scalarOutCapacity` scalars and
  // `structOutCapacity` bytes are sent back.
  virtual kern_return_t Call(ConnectionId connection, std::uint32_t selector, std::span<const std::uint64_t> scalarsIn,
                             std::span<const std::uint8_t> structIn, std::uint32_t scalarOutCapacity,
                             std::uint32_t structOutCapacity, std::vector<std::uint64_t>& scalarsOut,
                             std::vector<std::uint8_t>& structOut) = 0;
  // On success `*fd` is a memfd sealed against shrinking (the user side refuses any other) that stays
  // owned by the user client, `*size` the length to map.
  virtual kern_return_t MapMemory(ConnectionId connection, std::uint32_t memoryType, int* fd, std::uint64_t* size) = 0;
  // Takes ownership of `sendFd` (-1 clears the registration).
  virtual kern_return_t SetNotificationPort(ConnectionId connection, std::uint32_t type, int sendFd,
                                            std::uint64_t reference) = 0;
  // The connection ended; what it registered goes with it.
  virtual void Closed(ConnectionId connection) = 0;
};

class Simulator {
 public:
  // Starts the serving thread. Returns nullptr when the thread's descriptors cannot be made.
  static std::unique_ptr<Simulator> Start();
  // Withdraws every service and stops the thread.
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Publishes `client` as `name` under the root (replacing a stale socket file of that name).
  bool Publish(const std::string& name, std::shared_ptr<UserClient> client);
  // Withdraws the service: removes its socket and ends every open connection to it.
  void Unpublish(const std::string& name);
  bool IsPublished(const std::string& name) const;
  std::size_t ConnectionCount(const std::string& name) const;

 private:
  struct State;
  explicit Simulator(std::unique_ptr<State> state);
  void Serve();
  std::unique_ptr<State> state_;
};

}  // namespace Platform::KernelSim
