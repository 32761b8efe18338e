#include "Source/Morvekd/KernelExtension/KernelExtension.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Platform/Clock/Clock.h"
#include "Platform/KernelClient/KernelClient.h"
#include "Source/Morvekd/KernelExtension/GatewayLog.h"
#include "Source/Morvekd/KernelExtension/NotifyMessage.h"
#include "Source/utils/FixedArray.h"

namespace {

constexpr std::uint32_t kNotificationMessageId = 53;
constexpr std::uint32_t kNotificationPortType = 0;

std::mutex gMatchingNameLock;
std::string gMatchingName = "MorvekAgent";

std::uint32_t Raw(KernelExtension::Selector selector) { return static_cast<std::uint32_t>(selector); }

// Codes that say the kernel side of an open connection is gone.
bool ServiceWentAway(kern_return_t code) { return code == MACH_SEND_INVALID_DEST || code == MACH_RCV_PORT_DIED; }

std::string Hex32(kern_return_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(KernReturnValue(code)));
  return text;
}

#pragma pack(push, 1)
struct TCPPortInput {
  std::uint8_t remote;
  std::uint8_t family;
  std::uint16_t port;
};
#pragma pack(pop)
static_assert(sizeof(TCPPortInput) == 4);

}  // namespace

std::shared_ptr<KernelExtension> KernelExtension::shared() {
  // Kept for the life of the process and never destroyed: its queues may still be in use while the
  // process exits.
  static auto* instance = new std::shared_ptr<KernelExtension>(makeInstance());
  return *instance;
}

std::shared_ptr<KernelExtension> KernelExtension::makeInstance() {
  return std::shared_ptr<KernelExtension>(new KernelExtension());
}

std::string KernelExtension::morvekAgentMatchingName() {
  std::lock_guard guard(gMatchingNameLock);
  return gMatchingName;
}

void KernelExtension::setMorvekAgentMatchingName(std::string name) {
  std::lock_guard guard(gMatchingNameLock);
  gMatchingName = std::move(name);
}

KernelExtension::KernelExtension()
    : agentQueue_(Platform::Dispatch::Queue::CreateSerial(kAgentQueueLabel)),
      notificationQueue_(Platform::Dispatch::Queue::CreateSerial(kNotificationQueueLabel)),
      notification_(std::make_shared<NotificationState>()) {}

KernelExtension::~KernelExtension() {
  // The last reference may be dropped by a block of the agent queue itself; close right there then.
  if (agentQueue_->IsCurrent()) {
    closeConnection();
  } else {
    agentQueue_->Sync([this] { closeConnection(); });
  }
}

void KernelExtension::requireNotOnAgentQueue(const char* operation) const {
  if (agentQueue_->IsCurrent()) {
    std::fprintf(stderr, "KernelExtension::%s called on %s, which would deadlock\n", operation, kAgentQueueLabel);
    std::abort();
  }
}

// --- connection (agent queue)

KernelExtension::Result<void> KernelExtension::openConnection() {
  if (port_ != 0) return std::unexpected(KernelExtensionError::alreadyOpen());
  const std::string name = morvekAgentMatchingName();
  io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching(name.c_str()));
  if (service == MACH_PORT_NULL) return std::unexpected(KernelExtensionError::serviceNotFound());
  io_connect_t connect = MACH_PORT_NULL;
  openingService_.store(service);
  if (notification_->abandoned.load()) IOServiceCancelOpen(service);
  const kern_return_t opened = IOServiceOpen(service, mach_task_self(), 0, &connect);
  if (opened == kIOReturnSuccess) {
    port_ = connect;
    openPort_.store(connect);
  }
  // Cleared after the port is known, so a give-up sees the open under way or the port it opened.
  openingService_.store(0);
  IOObjectRelease(service);
  if (opened != kIOReturnSuccess) {
    port_ = 0;
    if (opened == kIOReturnNotFound) return std::unexpected(KernelExtensionError::serviceNotFound());
    return std::unexpected(KernelExtensionError::unknown(opened));
  }
  if (notification_->abandoned.load()) IOConnectCancelCalls(connect);  // given up on while it opened

  // Without a notification port the connection still serves calls; the set-up is not retried.
  mach_port_t notifyPort = MACH_PORT_NULL;
  if (const kern_return_t created = IOCreateReceivePort(kNotificationMessageId, &notifyPort);
      created != kIOReturnSuccess) {
    return std::unexpected(KernelExtensionError::unknown(created));
  }
  if (const kern_return_t registered = IOConnectSetNotificationPort(port_, kNotificationPortType, notifyPort, 0);
      registered != kIOReturnSuccess) {
    mach_port_deallocate(mach_task_self(), notifyPort);
    return std::unexpected(KernelExtensionError::unknown(registered));
  }
  notification_->notifyPort.store(notifyPort, std::memory_order_release);
  listenForNotifications(notifyPort);
  return {};
}

void KernelExtension::closeConnection() {
  if (port_ != 0) {
    openPort_.store(0);
    IOServiceClose(port_);
    port_ = 0;
  }
  std::uint32_t notifyPort;
  {
    std::lock_guard guard(notification_->lock);
    notifyPort = notification_->notifyPort.exchange(0, std::memory_order_acq_rel);
  }
  notification_->wake.notify_all();
  // Deallocating wakes a receive blocked on the port, so the loop ends at once.
  if (notifyPort != 0) mach_port_deallocate(mach_task_self(), notifyPort);
}

KernelExtension::Result<void> KernelExtension::ensureOpen() {
  if (notification_->abandoned.load()) return std::unexpected(KernelExtensionError::unknown(kIOReturnNotResponding));
  if (port_ != 0) return {};
  return openConnection();
}

// Runs `operation(port)` on the open connection; when the kernel side turns out to be gone before the
// request reached it, opens the connection anew and runs it once more.
template <class Operation>
KernelExtension::Result<kern_return_t> KernelExtension::onConnection(Operation&& operation) {
  kern_return_t result = operation(port_);
  if (!ServiceWentAway(result)) return result;
  closeConnection();
  // A request that may have been served is not repeated, nor one given up on.
  if (result != MACH_SEND_INVALID_DEST || notification_->abandoned.load()) return result;
  if (auto opened = openConnection(); !opened && port_ == 0) return std::unexpected(opened.error());
  return operation(port_);
}

KernelExtension::Result<void> KernelExtension::call(Selector selector, const void* input, std::size_t inputSize,
                                                    void* output, std::size_t outputSize) {
  requireNotOnAgentQueue("callDriverFunction");
  if (output != nullptr) std::memset(output, 0, outputSize);
  Result<void> result;
  agentQueue_->Sync([&] {
    if (auto opened = ensureOpen(); !opened) {
      result = opened;
      return;
    }
    std::size_t count = outputSize;
    const auto called = onConnection([&](io_connect_t connect) {
      count = outputSize;
      return IOConnectCallStructMethod(connect, Raw(selector), input, inputSize, output,
                                       output != nullptr ? &count : nullptr);
    });
    if (!called) {
      result = std::unexpected(called.error());
      return;
    }
    const kern_return_t code = *called;
    if (code != kIOReturnSuccess) {
      result = std::unexpected(KernelExtensionError::unknown(code));
    } else if (output != nullptr && count < outputSize) {
      result = std::unexpected(KernelExtensionError::unknown(kIOReturnUnderrun));
    }
  });
  if (!result && output != nullptr) std::memset(output, 0, outputSize);
  return result;
}

KernelExtension::Result<void> KernelExtension::callDriverFunction(Selector selector) {
  return call(selector, nullptr, 0, nullptr, 0);
}

void KernelExtension::stopWaitingAfter(std::uint64_t graceTicks) {
  if (stopTimer_) return;
  stopTimer_ = Platform::Dispatch::Queue::CreateSerial(kStopTimerLabel);
  stopTimer_->AsyncAfter(graceTicks, [weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    self->notification_->abandoned.store(true);
    // An opening that follows sees the flag; one that came first is seen here.
    if (const std::uint32_t port = self->openPort_.load(); port != 0) IOConnectCancelCalls(port);
    if (const std::uint32_t service = self->openingService_.load(); service != 0) IOServiceCancelOpen(service);
  });
}

// --- calls

KernelExtension::Result<std::string> KernelExtension::version() {
  FixedArray32<std::uint8_t> versionString;
  if (auto r = callDriverFunction(Selector::version, versionString); !r) return std::unexpected(r.error());
  return StringFromFixedArray(versionString, StringEncoding::utf16LittleEndian).value_or(std::string());
}

KernelExtension::Result<bool> KernelExtension::configVMReady() {
  std::uint16_t ready;
  if (auto r = callDriverFunction(Selector::configVMReady, ready); !r) return std::unexpected(r.error());
  return ready == 1;
}

KernelExtension::Result<void> KernelExtension::updateAgentID(const UuidBytes& agentID) {
  FixedArray32<std::uint8_t> uuidBytes{};  // the id in bytes 0-15, the rest zero
  std::copy(agentID.begin(), agentID.end(), uuidBytes.begin());
  return callDriverFunctionWithInput(Selector::updateAgentID, uuidBytes);
}

KernelExtension::Result<KernelExtension::BridgeCounters> KernelExtension::busBridgeStatistics() {
  std::uint32_t counters[2];
  if (auto r = callDriverFunction(Selector::busBridgeStatistics, counters); !r) return std::unexpected(r.error());
  return BridgeCounters{counters[0], counters[1]};
}

KernelExtension::Result<UuidBytes> KernelExtension::getHardwareID() {
  UuidBytes uuid{};
  if (auto r = callDriverFunction(Selector::getHardwareID, uuid); !r) return std::unexpected(r.error());
  return uuid;
}

KernelExtension::Result<void> KernelExtension::dataQueueDataAvailable(DataQueueType type) {
  const auto raw = static_cast<std::uint32_t>(type);
  return callDriverFunctionWithInput(Selector::dataQueueDataAvailable, raw);
}

KernelExtension::Result<bool> KernelExtension::containmentState() {
  std::uint32_t enabled;
  if (auto r = callDriverFunction(Selector::containmentState, enabled); !r) return std::unexpected(r.error());
  return enabled == 1;
}

KernelExtension::Result<void> KernelExtension::allowDNS() { return callDriverFunction(Selector::allowDNS); }

KernelExtension::Result<bool> KernelExtension::isDNSAllowed() {
  std::uint16_t allowed;
  if (auto r = callDriverFunction(Selector::isDNSAllowed, allowed); !r) return std::unexpected(r.error());
  return allowed == 1;
}

KernelExtension::Result<void> KernelExtension::disallowDNS() { return callDriverFunction(Selector::disallowDNS); }

KernelExtension::Result<void> KernelExtension::allowTCPPort(bool remote, std::uint8_t family, std::uint16_t port) {
  const TCPPortInput input{static_cast<std::uint8_t>(remote ? 1 : 0), family, port};
  return callDriverFunctionWithInput(Selector::allowTCPPort, input);
}

KernelExtension::Result<bool> KernelExtension::isTCPPortAllowed(bool remote, std::uint8_t family, std::uint16_t port) {
  const TCPPortInput input{static_cast<std::uint8_t>(remote ? 1 : 0), family, port};
  std::uint16_t allowed;
  if (auto r = callDriverFunction(Selector::isTCPPortAllowed, input, allowed); !r) return std::unexpected(r.error());
  return allowed == 1;
}

KernelExtension::Result<void> KernelExtension::disallowTCPPort(bool remote, std::uint8_t family, std::uint16_t port) {
  const TCPPortInput input{static_cast<std::uint8_t>(remote ? 1 : 0), family, port};
  return callDriverFunctionWithInput(Selector::disallowTCPPort, input);
}

KernelExtension::Result<KernelExtension::BridgeCounters> KernelExtension::communicationsBridgeStatistics() {
  std::uint32_t counters[2];
  if (auto r = callDriverFunction(Selector::communicationsBridgeStatistics, counters); !r) {
    return std::unexpected(r.error());
  }
  return BridgeCounters{counters[0], counters[1]};
}

// --- data queues

KernelExtension::Result<KernelExtension::DataQueueConnection> KernelExtension::connectDataQueue(DataQueueType type) {
  requireNotOnAgentQueue("connectDataQueue");
  const auto raw = static_cast<std::uint32_t>(type);
  Result<DataQueueConnection> result;
  agentQueue_->Sync([&] {
    if (auto opened = ensureOpen(); !opened) {
      result = std::unexpected(opened.error());
      return;
    }
    mach_vm_address_t address = 0;
    mach_vm_size_t size = 0;
    const auto mapped = onConnection([&](io_connect_t connect) {
      return IOConnectMapMemory64(connect, raw, mach_task_self(), &address, &size, kIOMapAnywhere);
    });
    if (!mapped) {
      result = std::unexpected(mapped.error());
      return;
    }
    if (*mapped != kIOReturnSuccess) {
      result = std::unexpected(KernelExtensionError::unknown(*mapped));
      return;
    }
    const mach_port_t dataPort = IODataQueueAllocateNotificationPort();
    if (dataPort == MACH_PORT_NULL) {
      IOConnectUnmapMemory64(port_, raw, mach_task_self(), address);
      result = std::unexpected(KernelExtensionError::allocationFailure());
      return;
    }
    if (const kern_return_t registered = IOConnectSetNotificationPort(port_, raw, dataPort, 0);
        registered != kIOReturnSuccess) {
      IOConnectUnmapMemory64(port_, raw, mach_task_self(), address);
      mach_port_deallocate(mach_task_self(), dataPort);
      result = std::unexpected(KernelExtensionError::unknown(registered));
      return;
    }
    result = DataQueueConnection{dataPort, address, size};
  });
  return result;
}

// --- notifications

KernelExtension::Result<void> KernelExtension::addObserver(NotificationMessageType type,
                                                           std::shared_ptr<Platform::Dispatch::Queue> queue,
                                                           NotificationBlock block) {
  requireNotOnAgentQueue("addObserver");
  Result<void> result;
  agentQueue_->Sync([&] {
    result = ensureOpen();
    if (!result) return;
    std::lock_guard guard(notification_->observersLock);
    notification_->observers.push_back({type, std::move(queue), std::move(block)});
  });
  return result;
}

void KernelExtension::listenForNotifications(std::uint32_t notifyPort) {
  if (notificationQueue_->IsCurrent()) {
    std::fprintf(stderr, "KernelExtension::listenForNotifications called on %s\n", kNotificationQueueLabel);
    std::abort();
  }
  notificationQueue_->Async([weak = weak_from_this(), agentQueue = agentQueue_, state = notification_, notifyPort] {
    notificationLoop(weak, agentQueue, state, notifyPort);
  });
}

void KernelExtension::notificationLoop(std::weak_ptr<KernelExtension> gateway,
                                       std::shared_ptr<Platform::Dispatch::Queue> agentQueue,
                                       std::shared_ptr<NotificationState> state, std::uint32_t port) {
  unsigned consecutiveErrors = 0;
  struct {
    std::uint8_t bytes[NotifyMessageLayout::kSize];
  } buffer;
  // The loop belongs to one opening: it ends when its port is cleared or replaced.
  while (state->notifyPort.load(std::memory_order_acquire) == port) {
    std::memset(buffer.bytes, 0, sizeof buffer.bytes);
    auto* header = reinterpret_cast<mach_msg_header_t*>(buffer.bytes);
    const kern_return_t result = mach_msg(header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof buffer.bytes, port,
                                          kNotificationTimeoutMs, MACH_PORT_NULL);
    if (result == MACH_RCV_TIMED_OUT) {
      consecutiveErrors = 0;
      continue;
    }
    if (state->notifyPort.load(std::memory_order_acquire) != port) return;
    if (result != KERN_SUCCESS) {
      // The port dies with a connection the stopping process gave up on: expected, not an error.
      if (!state->abandoned.load()) {
        GatewayLog::Error("listenForNotifications()", "received an unexpected error from mach_msg: " + Hex32(result));
      }
      if (result == MACH_RCV_PORT_DIED || result == MACH_RCV_INVALID_NAME) {
        // The kernel side dropped the port with the connection: close it so the next call reopens.
        agentQueue->Async([gateway, port] {
          auto self = gateway.lock();
          if (self && self->notification_->notifyPort.load(std::memory_order_acquire) == port) {
            self->closeConnection();
          }
        });
        return;
      }
      // Back off instead of spinning on an error that repeats at once.
      const std::uint64_t pauseMs =
          std::min<std::uint64_t>(kFirstBackoffMs << std::min(consecutiveErrors, 10u), kLongestBackoffMs);
      ++consecutiveErrors;
      Platform::Clock& clock = Platform::CurrentClock();
      std::unique_lock lock(state->lock);
      clock.WaitUntil(state->wake, lock, clock.DeadlineAfter(Platform::TicksFromMilliseconds(pauseMs)),
                      [&] { return state->notifyPort.load(std::memory_order_acquire) != port; });
      continue;
    }
    consecutiveErrors = 0;
    auto decoded = DecodeNotifyMessage(std::span<const std::uint8_t>(buffer.bytes, sizeof buffer.bytes));
    if (decoded) deliver(*state, decoded->messageType, decoded->text);
  }
}

void KernelExtension::deliver(NotificationState& state, std::uint32_t messageType,
                              const std::optional<std::string>& text) {
  std::vector<Observer> snapshot;
  {
    std::lock_guard guard(state.observersLock);
    snapshot = state.observers;
  }
  for (const Observer& observer : snapshot) {
    if (static_cast<std::uint32_t>(observer.type) != messageType || !observer.queue) continue;
    observer.queue->Async([block = observer.block, text] { block(text); });
  }
}
