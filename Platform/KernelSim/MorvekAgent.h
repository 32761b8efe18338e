#pragma once
// The kernel side of the sensor's agent user client "MorvekAgent": selectors 0-13, the five data
// queues (memfd-backed, in the data-queue layout) and the notification port. Every answer, return code
// and failure can be scripted by a test; calls, doorbells and wake-ups are recorded.
//
// Selectors: 0 version (32 bytes, UTF-16LE), 1 ready (u16), 2 agent id (32 bytes in), 3 bus-bridge
// counters (2 x u32), 4 doorbell (u32 queue type in), 5 containment (u32), 6 allow DNS, 7 is DNS allowed
// (u16), 8 disallow DNS, 9 allow TCP port, 10 is TCP port allowed (u16 out), 11 disallow TCP port (each
// with {u8 remote, u8 family, u16 port} in), 12 comms-bridge counters (2 x u32), 13 hardware id (16 bytes).

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "Platform/KernelSim/Simulator.h"

struct IODataQueueMemory;

namespace Platform::KernelSim {

class MorvekAgent : public UserClient {
 public:
  static constexpr const char* kServiceName = "MorvekAgent";
  static constexpr std::uint32_t kQueueCount = 5;  // general, bus bridge to/from kernel, cloud to/from kernel
  static constexpr std::size_t kDefaultQueueSize = 256 * 1024;
  static constexpr std::uint32_t kSelectorCount = 14;
  static constexpr std::size_t kNotificationArgumentSize = 512;
  static constexpr std::size_t kNotificationMessageSize = 560;  // without the receiver's trailer

  enum Selector : std::uint32_t {
    kVersion = 0,
    kConfigVMReady = 1,
    kUpdateAgentID = 2,
    kBusBridgeStatistics = 3,
    kDataQueueDataAvailable = 4,
    kContainmentState = 5,
    kAllowDNS = 6,
    kIsDNSAllowed = 7,
    kDisallowDNS = 8,
    kAllowTCPPort = 9,
    kIsTCPPortAllowed = 10,
    kDisallowTCPPort = 11,
    kCommunicationsBridgeStatistics = 12,
    kGetHardwareID = 13,
  };

  struct CallRecord {
    std::uint32_t selector;
    std::vector<std::uint8_t> input;
  };
  // A TCP-port exemption as the kernel keeps it.
  using PortRule = std::tuple<bool /*remote*/, std::uint8_t /*family*/, std::uint16_t /*port*/>;

  MorvekAgent();
  ~MorvekAgent() override;

  // --- kernel state behind the default answers
  void SetVersion(const std::u16string& text);  // cut or padded with zero units to 16 units
  void SetReady(std::uint16_t ready);
  // How many ready calls were answered with anything but 1 so far.
  std::uint64_t NotReadyAnswers() const;
  void SetContainment(std::uint32_t enabled);
  void SetHardwareID(const std::array<std::uint8_t, 16>& uuid);
  void SetBusBridgeCounters(std::uint32_t sent, std::uint32_t received);
  void SetCommunicationsBridgeCounters(std::uint32_t sent, std::uint32_t received);
  bool DNSAllowed() const;
  std::set<PortRule> AllowedPorts() const;

  // --- scripting
  void SetAnswer(std::uint32_t selector, std::vector<std::uint8_t> output);  // replaces the computed output
  void ForceReturn(std::uint32_t selector, kern_return_t code);
  void ClearForcedReturn(std::uint32_t selector);
  void SetOutputCount(std::uint32_t selector, std::size_t count);  // sends fewer bytes than the record
  void RefuseOpen(std::optional<kern_return_t> code);
  void RefuseMapping(std::uint32_t type, kern_return_t code);
  // Answers `code` to the registration of a port for `type` (0: notifications, 1-4: queues); nullopt clears.
  void FailNotificationSetup(std::uint32_t type, std::optional<kern_return_t> code);

  std::vector<CallRecord> Calls() const;
  void ClearCalls();
  bool WaitForCalls(std::size_t count, int timeoutMs) const;

  // --- notifications (type 0 port): messageType, argument (at most 512 bytes, zero-padded)
  bool HasNotificationPort() const;
  bool WaitForNotificationPort(int timeoutMs) const;
  bool SendNotification(std::uint32_t messageType, std::span<const std::uint8_t> argument);
  // Sends raw bytes as one message on the notification port (malformed or oversized messages).
  bool SendRawNotification(std::span<const std::uint8_t> message);

  // --- data queues
  // Replaces a queue with an empty one of `queueSize` bytes of entries (mappings made before keep the old
  // memory). False for an unknown type or a size the layout cannot hold.
  bool SetQueueSize(std::uint32_t type, std::size_t queueSize);
  // Writes one entry into a queue as its kernel-side producer and wakes its port on the empty to
  // non-empty transition only.
  kern_return_t InjectEntry(std::uint32_t type, std::span<const std::uint8_t> bytes);
  // Takes every entry out of a queue as its kernel-side consumer.
  std::vector<std::vector<std::uint8_t>> Drain(std::uint32_t type);
  IODataQueueMemory* QueueMemory(std::uint32_t type);
  bool HasQueuePort(std::uint32_t type) const;
  bool WaitForQueuePort(std::uint32_t type, int timeoutMs) const;
  std::uint64_t DoorbellCount(std::uint32_t type) const;
  bool WaitForDoorbells(std::uint32_t type, std::uint64_t count, int timeoutMs) const;
  std::uint64_t WakeupsSent(std::uint32_t type) const;
  // Sends one wake-up on the port registered for `type`; false when there is none (or it is full, in
  // which case a wake-up is already pending). A queue towards the kernel is woken when room is made.
  bool WakeQueuePort(std::uint32_t type);

  // --- cloud queues: telemetry towards user space (type 4) and cloud events towards the kernel (type 3)
  struct CloudEntry {
    std::uint32_t eventType;
    std::vector<std::uint8_t> payload;
    bool operator==(const CloudEntry&) const = default;
  };
  // Writes one entry {u32 event type, little-endian; payload} into queue 4 as the kernel does.
  kern_return_t InjectCloudEvent(std::uint32_t eventType, std::span<const std::uint8_t> payload);
  // Takes every entry out of queue 3; an entry shorter than its 4-byte type is returned with type 0
  // and its bytes as payload.
  std::vector<CloudEntry> DrainCloudEvents();
  // Lets mappings of `type` succeed again after RefuseMapping.
  void AllowMapping(std::uint32_t type);
  // Mapping requests of `type` received so far, refused ones included.
  std::uint64_t MapRequests(std::uint32_t type) const;
  bool WaitForMapRequests(std::uint32_t type, std::uint64_t count, int timeoutMs) const;
  // Closes the kernel's sending end of the port registered for `type`: a receive on it fails as the
  // port having died. False when no port is registered.
  bool DropQueuePort(std::uint32_t type);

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
  struct Queue {
    int fd = -1;
    std::size_t memorySize = 0;
    IODataQueueMemory* memory = nullptr;
  };
  struct RegisteredPort {
    ConnectionId connection;
    int fd;
    std::uint64_t reference;
  };

  bool MakeQueue(Queue& queue, std::size_t queueSize);
  static void ReleaseQueue(Queue& queue);
  void DropPort(std::uint32_t type);
  bool WakePortLocked(std::uint32_t type);
  kern_return_t Compute(std::uint32_t selector, std::span<const std::uint8_t> in, std::uint32_t outCapacity,
                        std::vector<std::uint8_t>& out);

  mutable std::mutex lock_;
  mutable std::condition_variable changed_;

  std::array<std::uint8_t, 32> version_{};
  std::uint16_t ready_ = 1;
  std::uint64_t notReadyAnswers_ = 0;
  std::uint32_t containment_ = 0;
  std::array<std::uint8_t, 16> hardwareID_{};
  std::uint32_t busSent_ = 0, busReceived_ = 0, commsSent_ = 0, commsReceived_ = 0;
  bool dnsAllowed_ = false;
  std::set<PortRule> allowedPorts_;

  std::map<std::uint32_t, std::vector<std::uint8_t>> answers_;
  std::map<std::uint32_t, kern_return_t> forced_;
  std::map<std::uint32_t, std::size_t> outputCounts_;
  std::optional<kern_return_t> refuseOpen_;
  std::map<std::uint32_t, kern_return_t> refusedMappings_;
  std::map<std::uint32_t, kern_return_t> failNotificationSetup_;
  std::vector<CallRecord> calls_;

  std::array<Queue, kQueueCount> queues_{};
  std::map<std::uint32_t, RegisteredPort> ports_;  // by notification type: 0 notifications, 1-4 queues
  std::array<std::uint64_t, kQueueCount> doorbells_{};
  std::array<std::uint64_t, kQueueCount> wakeups_{};
  std::vector<std::uint8_t> drainBuffer_;
  std::map<std::uint32_t, std::uint64_t> mapRequests_;
};

}  // namespace Platform::KernelSim
