#pragma once
// The daemon's one gateway to the kernel extension's user client "MorvekAgent": struct-method calls by
// selector, the mapping of the kernel's data queues and the reception of its notifications. Every
// kernel call runs synchronously on the gateway's serial agent queue; calling from that queue is a
// programming error that stops the process (it would deadlock).
//
// Unlike a connection that is kept for good, a call that finds the kernel side gone closes the
// connection and opens it anew, so the daemon hears the kernel again once it is back.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NtCompat/Guid.h"
#include "NtCompat/KernReturn.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Source/Morvekd/KernelExtension/KernelExtensionError.h"

class ContainmentExemption;

class KernelExtension : public std::enable_shared_from_this<KernelExtension> {
 public:
  template <class T>
  using Result = std::expected<T, KernelExtensionError>;

  enum class DataQueueType : std::uint32_t {
    general = 0,
    busBridgeToKernel = 1,
    busBridgeToUserspace = 2,
    cloudConnectionToKernel = 3,
    cloudConnectionToUserspace = 4,
  };

  enum class NotificationMessageType : std::uint32_t { kextMainLoaded = 0 };

  struct DataQueueConnection {
    std::uint32_t dataPort;
    std::uint64_t address;
    std::uint64_t size;
  };

  struct BridgeCounters {
    std::uint32_t sent;
    std::uint32_t received;
  };

  using NotificationBlock = std::function<void(std::optional<std::string>)>;

  // Selector numbers of the user client.
  enum class Selector : std::uint32_t {
    version = 0,
    configVMReady = 1,
    updateAgentID = 2,
    busBridgeStatistics = 3,
    dataQueueDataAvailable = 4,
    containmentState = 5,
    allowDNS = 6,
    isDNSAllowed = 7,
    disallowDNS = 8,
    allowTCPPort = 9,
    isTCPPortAllowed = 10,
    disallowTCPPort = 11,
    communicationsBridgeStatistics = 12,
    getHardwareID = 13,
  };

  // Queue labels.
  static constexpr const char* kAgentQueueLabel = "com.quorvantine.morvekd.kext.agent";
  static constexpr const char* kNotificationQueueLabel = "com.quorvantine.morvekd.kext.notification";
  static constexpr const char* kStopTimerLabel = "com.quorvantine.morvekd.kext.stop";
  // Receive time-out of the notification loop, and the longest pause after repeated receive errors.
  static constexpr std::uint32_t kNotificationTimeoutMs = 10000;
  static constexpr std::uint64_t kFirstBackoffMs = 100;
  static constexpr std::uint64_t kLongestBackoffMs = 10000;

  // The process-wide gateway, made on first use.
  static std::shared_ptr<KernelExtension> shared();
  // A gateway of its own, not the process-wide one (tests and tools that need a separate connection).
  static std::shared_ptr<KernelExtension> makeInstance();

  // Class name of the user client's service, read at every opening ("MorvekAgent").
  static std::string morvekAgentMatchingName();
  static void setMorvekAgentMatchingName(std::string name);

  ~KernelExtension();
  KernelExtension(const KernelExtension&) = delete;
  KernelExtension& operator=(const KernelExtension&) = delete;

  // Notifications and data queues.
  Result<void> addObserver(NotificationMessageType type, std::shared_ptr<Platform::Dispatch::Queue> queue,
                           NotificationBlock block);
  Result<DataQueueConnection> connectDataQueue(DataQueueType type);

  // Calls (selectors 0-13).
  Result<std::string> version();
  Result<bool> configVMReady();
  Result<void> updateAgentID(const UuidBytes& agentID);
  Result<BridgeCounters> busBridgeStatistics();
  Result<UuidBytes> getHardwareID();
  Result<void> dataQueueDataAvailable(DataQueueType type);
  Result<bool> containmentState();
  Result<void> allowDNS();
  Result<bool> isDNSAllowed();
  Result<void> disallowDNS();
  Result<void> allowTCPPort(bool remote, std::uint8_t family, std::uint16_t port);
  Result<bool> isTCPPortAllowed(bool remote, std::uint8_t family, std::uint16_t port);
  Result<void> disallowTCPPort(bool remote, std::uint8_t family, std::uint16_t port);
  Result<BridgeCounters> communicationsBridgeStatistics();

  // The call family: one struct-method call with an optional input and output record. The output is
  // zeroed before the call; an answer shorter than the record is an error (unknown with
  // kIOReturnUnderrun), never a partly filled record.
  Result<void> callDriverFunction(Selector selector);
  template <class Output>
  Result<void> callDriverFunction(Selector selector, Output& output) {
    return call(selector, nullptr, 0, &output, sizeof output);
  }
  template <class Input>
  Result<void> callDriverFunctionWithInput(Selector selector, const Input& input) {
    return call(selector, &input, sizeof input, nullptr, 0);
  }
  template <class Input, class Output>
  Result<void> callDriverFunction(Selector selector, const Input& input, Output& output) {
    return call(selector, &input, sizeof input, &output, sizeof output);
  }

  const std::shared_ptr<Platform::Dispatch::Queue>& agentQueue() const { return agentQueue_; }

  // The process is stopping: the kernel keeps answering the calls of the stop for `graceTicks`; after
  // that, the call waiting on it is cut short and every later operation fails at once (unknown with
  // kIOReturnNotResponding), so a kernel side that stopped answering cannot hold the stop up.
  void stopWaitingAfter(std::uint64_t graceTicks);

 private:
  friend class ContainmentExemption;

  struct Observer {
    NotificationMessageType type;
    std::shared_ptr<Platform::Dispatch::Queue> queue;
    NotificationBlock block;
  };
  // Shared with the notification loop, which must not keep the gateway alive.
  struct NotificationState {
    std::mutex lock;
    std::condition_variable wake;
    std::atomic<std::uint32_t> notifyPort{0};
    // Set once the process gives up on the kernel side: calls fail at once, and a port that dies with
    // the connection is no error.
    std::atomic<bool> abandoned{false};
    std::mutex observersLock;
    std::vector<Observer> observers;
  };
  // Holders of containment exemptions in this process, so the kernel is told to stop only when the last
  // holder of DNS or of a port lets go.
  struct ExemptionHolders {
    std::mutex lock;
    unsigned dnsHolders = 0;
    bool dnsAllowed = false;
    struct PortHolders {
      unsigned holders = 0;
      bool allowed = false;
    };
    std::map<std::uint16_t, PortHolders> ports;
  };

  KernelExtension();
  void requireNotOnAgentQueue(const char* operation) const;
  Result<void> call(Selector selector, const void* input, std::size_t inputSize, void* output, std::size_t outputSize);
  // On the agent queue.
  Result<void> openConnection();
  void closeConnection();
  Result<void> ensureOpen();
  template <class Operation>
  Result<kern_return_t> onConnection(Operation&& operation);
  void listenForNotifications(std::uint32_t notifyPort);
  static void notificationLoop(std::weak_ptr<KernelExtension> gateway,
                               std::shared_ptr<Platform::Dispatch::Queue> agentQueue,
                               std::shared_ptr<NotificationState> state, std::uint32_t port);
  static void deliver(NotificationState& state, std::uint32_t messageType, const std::optional<std::string>& text);

  std::shared_ptr<Platform::Dispatch::Queue> agentQueue_;
  std::shared_ptr<Platform::Dispatch::Queue> notificationQueue_;
  std::uint32_t port_ = 0;  // agent queue only
  // For the thread that gives up on the kernel side: `openPort_` is `port_`, and `openingService_` the
  // service an open under way waits on.
  std::atomic<std::uint32_t> openPort_{0};
  std::atomic<std::uint32_t> openingService_{0};
  std::shared_ptr<Platform::Dispatch::Queue> stopTimer_;
  std::shared_ptr<NotificationState> notification_;
  ExemptionHolders exemptions_;
};
