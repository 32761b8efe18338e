#include "Platform/KernelSim/MorvekAgent.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "Platform/KernelClient/DataQueue.h"
#include "Platform/KernelClient/KernelClient.h"

namespace Platform::KernelSim {
namespace {

namespace KC = Platform::KernelClient;

constexpr std::uint32_t kNotificationMessageId = 53;
constexpr std::size_t kEntryLimit = 1u << 20;  // largest entry Drain accepts

template <typename T>
void Append(std::vector<std::uint8_t>& out, T value) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), bytes, bytes + sizeof value);
}

std::chrono::steady_clock::time_point Deadline(int timeoutMs) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
}

}  // namespace

MorvekAgent::MorvekAgent() {
  SetVersion(u"1.0.0");
  for (Queue& queue : queues_) MakeQueue(queue, kDefaultQueueSize);
}

MorvekAgent::~MorvekAgent() {
  for (Queue& queue : queues_) ReleaseQueue(queue);
  for (auto& [type, port] : ports_) ::close(port.fd);
}

bool MorvekAgent::MakeQueue(Queue& queue, std::size_t queueSize) {
  if (queueSize < 4 || queueSize % 4 != 0 || queueSize > 0x7FFFFFF0u) return false;
  const std::size_t memorySize = queueSize + DATA_QUEUE_MEMORY_HEADER_SIZE;
  const int fd = ::memfd_create("qv-dataqueue", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return false;
  // Sealed at its size: the user side maps only memory that cannot shrink under it.
  if (::ftruncate(fd, static_cast<off_t>(memorySize)) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return false;
  }
  void* memory = ::mmap(nullptr, memorySize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) {
    ::close(fd);
    return false;
  }
  KC::DataQueueInitialize(memory, memorySize);
  ReleaseQueue(queue);
  queue = Queue{fd, memorySize, static_cast<IODataQueueMemory*>(memory)};
  return true;
}

void MorvekAgent::ReleaseQueue(Queue& queue) {
  if (queue.memory != nullptr) ::munmap(queue.memory, queue.memorySize);
  if (queue.fd >= 0) ::close(queue.fd);
  queue = Queue{};
}

void MorvekAgent::SetVersion(const std::u16string& text) {
  std::lock_guard guard(lock_);
  version_.fill(0);
  for (std::size_t i = 0; i < text.size() && i < 16; ++i) {
    version_[2 * i] = static_cast<std::uint8_t>(text[i] & 0xFF);
    version_[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
  }
}

void MorvekAgent::SetReady(std::uint16_t ready) {
  std::lock_guard guard(lock_);
  ready_ = ready;
}

std::uint64_t MorvekAgent::NotReadyAnswers() const {
  std::lock_guard guard(lock_);
  return notReadyAnswers_;
}

void MorvekAgent::SetContainment(std::uint32_t enabled) {
  std::lock_guard guard(lock_);
  containment_ = enabled;
}

void MorvekAgent::SetHardwareID(const std::array<std::uint8_t, 16>& uuid) {
  std::lock_guard guard(lock_);
  hardwareID_ = uuid;
}

void MorvekAgent::SetBusBridgeCounters(std::uint32_t sent, std::uint32_t received) {
  std::lock_guard guard(lock_);
  busSent_ = sent;
  busReceived_ = received;
}

void MorvekAgent::SetCommunicationsBridgeCounters(std::uint32_t sent, std::uint32_t received) {
  std::lock_guard guard(lock_);
  commsSent_ = sent;
  commsReceived_ = received;
}

bool MorvekAgent::DNSAllowed() const {
  std::lock_guard guard(lock_);
  return dnsAllowed_;
}

std::set<MorvekAgent::PortRule> MorvekAgent::AllowedPorts() const {
  std::lock_guard guard(lock_);
  return allowedPorts_;
}

void MorvekAgent::SetAnswer(std::uint32_t selector, std::vector<std::uint8_t> output) {
  std::lock_guard guard(lock_);
  answers_[selector] = std::move(output);
}

void MorvekAgent::ForceReturn(std::uint32_t selector, kern_return_t code) {
  std::lock_guard guard(lock_);
  forced_[selector] = code;
}

void MorvekAgent::ClearForcedReturn(std::uint32_t selector) {
  std::lock_guard guard(lock_);
  forced_.erase(selector);
}

void MorvekAgent::SetOutputCount(std::uint32_t selector, std::size_t count) {
  std::lock_guard guard(lock_);
  outputCounts_[selector] = count;
}

void MorvekAgent::RefuseOpen(std::optional<kern_return_t> code) {
  std::lock_guard guard(lock_);
  refuseOpen_ = code;
}

void MorvekAgent::RefuseMapping(std::uint32_t type, kern_return_t code) {
  std::lock_guard guard(lock_);
  refusedMappings_[type] = code;
}

void MorvekAgent::FailNotificationSetup(std::uint32_t type, std::optional<kern_return_t> code) {
  std::lock_guard guard(lock_);
  if (code) {
    failNotificationSetup_[type] = *code;
  } else {
    failNotificationSetup_.erase(type);
  }
}

std::vector<MorvekAgent::CallRecord> MorvekAgent::Calls() const {
  std::lock_guard guard(lock_);
  return calls_;
}

void MorvekAgent::ClearCalls() {
  std::lock_guard guard(lock_);
  calls_.clear();
}

bool MorvekAgent::WaitForCalls(std::size_t count, int timeoutMs) const {
  std::unique_lock guard(lock_);
  return changed_.wait_until(guard, Deadline(timeoutMs), [&] { return calls_.size() >= count; });
}

bool MorvekAgent::HasNotificationPort() const { return HasQueuePort(0); }

bool MorvekAgent::WaitForNotificationPort(int timeoutMs) const { return WaitForQueuePort(0, timeoutMs); }

bool MorvekAgent::SendRawNotification(std::span<const std::uint8_t> message) {
  std::lock_guard guard(lock_);
  auto port = ports_.find(0);
  if (port == ports_.end()) return false;
  return ::send(port->second.fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
         static_cast<ssize_t>(message.size());
}

bool MorvekAgent::SendNotification(std::uint32_t messageType, std::span<const std::uint8_t> argument) {
  if (argument.size() > kNotificationArgumentSize) return false;
  std::vector<std::uint8_t> message;
  message.reserve(kNotificationMessageSize);
  mach_msg_header_t header{};
  header.msgh_size = kNotificationMessageSize;
  header.msgh_id = kNotificationMessageId;
  Append(message, header);
  Append(message, std::uint32_t{0});  // notification type of the port
  Append(message, messageType);
  Append(message, std::uint32_t{0});  // reference
  message.insert(message.end(), argument.begin(), argument.end());
  message.resize(message.size() + kNotificationArgumentSize - argument.size(), 0);
  Append(message, static_cast<std::uint32_t>(argument.size()));
  Append(message, std::uint64_t{0});  // sender
  return SendRawNotification(message);
}

bool MorvekAgent::SetQueueSize(std::uint32_t type, std::size_t queueSize) {
  if (type >= kQueueCount) return false;
  std::lock_guard guard(lock_);
  return MakeQueue(queues_[type], queueSize);
}

kern_return_t MorvekAgent::InjectEntry(std::uint32_t type, std::span<const std::uint8_t> bytes) {
  if (type >= kQueueCount || bytes.size() > 0xFFFFFFFFu) return kIOReturnBadArgument;
  std::lock_guard guard(lock_);
  Queue& queue = queues_[type];
  const auto result =
      KC::DataQueueEnqueue(queue.memory, queue.memorySize, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  if (result.status == kIOReturnSuccess && result.becameNonEmpty) WakePortLocked(type);
  return result.status;
}

bool MorvekAgent::WakeQueuePort(std::uint32_t type) {
  if (type >= kQueueCount) return false;
  std::lock_guard guard(lock_);
  return WakePortLocked(type);
}

bool MorvekAgent::WakePortLocked(std::uint32_t type) {
  auto port = ports_.find(type);
  if (port == ports_.end()) return false;
  mach_msg_header_t header{};
  header.msgh_size = sizeof header;
  // A full port already holds a wake-up, so a failed send loses nothing.
  if (::send(port->second.fd, &header, sizeof header, MSG_DONTWAIT | MSG_NOSIGNAL) != sizeof header) return false;
  ++wakeups_[type];
  return true;
}

std::vector<std::vector<std::uint8_t>> MorvekAgent::Drain(std::uint32_t type) {
  std::vector<std::vector<std::uint8_t>> entries;
  if (type >= kQueueCount) return entries;
  std::lock_guard guard(lock_);
  Queue& queue = queues_[type];
  drainBuffer_.resize(kEntryLimit);
  for (;;) {
    auto size = static_cast<std::uint32_t>(drainBuffer_.size());
    const kern_return_t result = KC::DataQueueDequeue(queue.memory, queue.memorySize, drainBuffer_.data(), &size);
    if (result == kIOReturnNoSpace) {
      KC::DataQueueDequeue(queue.memory, queue.memorySize, nullptr, nullptr);
      continue;
    }
    if (result != kIOReturnSuccess) break;
    entries.emplace_back(drainBuffer_.begin(), drainBuffer_.begin() + size);
  }
  return entries;
}

IODataQueueMemory* MorvekAgent::QueueMemory(std::uint32_t type) {
  if (type >= kQueueCount) return nullptr;
  std::lock_guard guard(lock_);
  return queues_[type].memory;
}

bool MorvekAgent::HasQueuePort(std::uint32_t type) const {
  std::lock_guard guard(lock_);
  return ports_.contains(type);
}

bool MorvekAgent::WaitForQueuePort(std::uint32_t type, int timeoutMs) const {
  std::unique_lock guard(lock_);
  return changed_.wait_until(guard, Deadline(timeoutMs), [&] { return ports_.contains(type); });
}

std::uint64_t MorvekAgent::DoorbellCount(std::uint32_t type) const {
  if (type >= kQueueCount) return 0;
  std::lock_guard guard(lock_);
  return doorbells_[type];
}

bool MorvekAgent::WaitForDoorbells(std::uint32_t type, std::uint64_t count, int timeoutMs) const {
  if (type >= kQueueCount) return false;
  std::unique_lock guard(lock_);
  return changed_.wait_until(guard, Deadline(timeoutMs), [&] { return doorbells_[type] >= count; });
}

std::uint64_t MorvekAgent::WakeupsSent(std::uint32_t type) const {
  if (type >= kQueueCount) return 0;
  std::lock_guard guard(lock_);
  return wakeups_[type];
}

kern_return_t MorvekAgent::Open(ConnectionId, std::uint32_t) {
  std::lock_guard guard(lock_);
  return refuseOpen_.value_or(kIOReturnSuccess);
}

kern_return_t MorvekAgent::Call(ConnectionId, std::uint32_t selector, std::span<const std::uint64_t>,
                                std::span<const std::uint8_t> structIn, std::uint32_t, std::uint32_t structOutCapacity,
                                std::vector<std::uint64_t>&, std::vector<std::uint8_t>& structOut) {
  std::lock_guard guard(lock_);
  calls_.push_back({selector, std::vector<std::uint8_t>(structIn.begin(), structIn.end())});
  changed_.notify_all();
  if (auto forced = forced_.find(selector); forced != forced_.end()) return forced->second;
  const kern_return_t result = Compute(selector, structIn, structOutCapacity, structOut);
  if (result != kIOReturnSuccess) return result;
  if (auto answer = answers_.find(selector); answer != answers_.end()) structOut = answer->second;
  if (auto count = outputCounts_.find(selector); count != outputCounts_.end() && count->second < structOut.size()) {
    structOut.resize(count->second);
  }
  return kIOReturnSuccess;
}

// The default behaviour of each selector, checking record sizes as a kernel would.
kern_return_t MorvekAgent::Compute(std::uint32_t selector, std::span<const std::uint8_t> in, std::uint32_t outCapacity,
                                   std::vector<std::uint8_t>& out) {
  auto expect = [&](std::size_t inSize, std::size_t outSize) { return in.size() == inSize && outCapacity >= outSize; };
  auto portRule = [&] {
    std::uint16_t port;
    std::memcpy(&port, in.data() + 2, 2);
    return PortRule{in[0] == 1, in[1], port};
  };
  switch (selector) {
    case kVersion:
      if (!expect(0, 32)) return kIOReturnBadArgument;
      out.assign(version_.begin(), version_.end());
      return kIOReturnSuccess;
    case kConfigVMReady:
      if (!expect(0, 2)) return kIOReturnBadArgument;
      Append(out, ready_);
      if (ready_ != 1) ++notReadyAnswers_;
      return kIOReturnSuccess;
    case kUpdateAgentID:
      if (!expect(32, 0)) return kIOReturnBadArgument;
      return kIOReturnSuccess;
    case kBusBridgeStatistics:
      if (!expect(0, 8)) return kIOReturnBadArgument;
      Append(out, busSent_);
      Append(out, busReceived_);
      return kIOReturnSuccess;
    case kDataQueueDataAvailable: {
      if (!expect(4, 0)) return kIOReturnBadArgument;
      std::uint32_t type;
      std::memcpy(&type, in.data(), 4);
      if (type >= kQueueCount) return kIOReturnBadArgument;
      ++doorbells_[type];
      return kIOReturnSuccess;
    }
    case kContainmentState:
      if (!expect(0, 4)) return kIOReturnBadArgument;
      Append(out, containment_);
      return kIOReturnSuccess;
    case kAllowDNS:
    case kDisallowDNS:
      if (!expect(0, 0)) return kIOReturnBadArgument;
      dnsAllowed_ = selector == kAllowDNS;
      return kIOReturnSuccess;
    case kIsDNSAllowed:
      if (!expect(0, 2)) return kIOReturnBadArgument;
      Append(out, static_cast<std::uint16_t>(dnsAllowed_ ? 1 : 0));
      return kIOReturnSuccess;
    case kAllowTCPPort:
    case kDisallowTCPPort:
      if (!expect(4, 0)) return kIOReturnBadArgument;
      if (selector == kAllowTCPPort) {
        allowedPorts_.insert(portRule());
      } else {
        allowedPorts_.erase(portRule());
      }
      return kIOReturnSuccess;
    case kIsTCPPortAllowed:
      if (!expect(4, 2)) return kIOReturnBadArgument;
      Append(out, static_cast<std::uint16_t>(allowedPorts_.contains(portRule()) ? 1 : 0));
      return kIOReturnSuccess;
    case kCommunicationsBridgeStatistics:
      if (!expect(0, 8)) return kIOReturnBadArgument;
      Append(out, commsSent_);
      Append(out, commsReceived_);
      return kIOReturnSuccess;
    case kGetHardwareID:
      if (!expect(0, 16)) return kIOReturnBadArgument;
      out.assign(hardwareID_.begin(), hardwareID_.end());
      return kIOReturnSuccess;
    default:
      return kIOReturnBadArgument;
  }
}

kern_return_t MorvekAgent::MapMemory(ConnectionId, std::uint32_t memoryType, int* fd, std::uint64_t* size) {
  std::lock_guard guard(lock_);
  ++mapRequests_[memoryType];
  changed_.notify_all();
  if (auto refused = refusedMappings_.find(memoryType); refused != refusedMappings_.end()) return refused->second;
  if (memoryType >= kQueueCount || queues_[memoryType].fd < 0) return kIOReturnBadArgument;
  *fd = queues_[memoryType].fd;
  *size = queues_[memoryType].memorySize;
  return kIOReturnSuccess;
}

kern_return_t MorvekAgent::SetNotificationPort(ConnectionId connection, std::uint32_t type, int sendFd,
                                               std::uint64_t reference) {
  std::lock_guard guard(lock_);
  if (auto failure = failNotificationSetup_.find(type); failure != failNotificationSetup_.end()) {
    if (sendFd >= 0) ::close(sendFd);
    return failure->second;
  }
  if (type >= kQueueCount) {
    if (sendFd >= 0) ::close(sendFd);
    return kIOReturnBadArgument;
  }
  DropPort(type);
  if (sendFd >= 0) ports_[type] = RegisteredPort{connection, sendFd, reference};
  changed_.notify_all();
  return kIOReturnSuccess;
}

void MorvekAgent::DropPort(std::uint32_t type) {
  auto port = ports_.find(type);
  if (port == ports_.end()) return;
  ::close(port->second.fd);
  ports_.erase(port);
}

void MorvekAgent::Closed(ConnectionId connection) {
  std::lock_guard guard(lock_);
  for (auto it = ports_.begin(); it != ports_.end();) {
    if (it->second.connection == connection) {
      ::close(it->second.fd);
      it = ports_.erase(it);
    } else {
      ++it;
    }
  }
  changed_.notify_all();
}

// --- cloud queues

kern_return_t MorvekAgent::InjectCloudEvent(std::uint32_t eventType, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> entry;
  entry.reserve(4 + payload.size());
  for (int shift = 0; shift < 32; shift += 8) entry.push_back(static_cast<std::uint8_t>(eventType >> shift));
  entry.insert(entry.end(), payload.begin(), payload.end());
  return InjectEntry(4, entry);
}

std::vector<MorvekAgent::CloudEntry> MorvekAgent::DrainCloudEvents() {
  std::vector<CloudEntry> entries;
  for (auto& bytes : Drain(3)) {
    if (bytes.size() < 4) {
      entries.push_back({0, std::move(bytes)});
      continue;
    }
    const std::uint32_t type = std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) |
                               (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[3]} << 24);
    entries.push_back({type, std::vector<std::uint8_t>(bytes.begin() + 4, bytes.end())});
  }
  return entries;
}

void MorvekAgent::AllowMapping(std::uint32_t type) {
  std::lock_guard guard(lock_);
  refusedMappings_.erase(type);
}

std::uint64_t MorvekAgent::MapRequests(std::uint32_t type) const {
  std::lock_guard guard(lock_);
  auto found = mapRequests_.find(type);
  return found == mapRequests_.end() ? 0 : found->second;
}

bool MorvekAgent::WaitForMapRequests(std::uint32_t type, std::uint64_t count, int timeoutMs) const {
  std::unique_lock guard(lock_);
  return changed_.wait_until(guard, Deadline(timeoutMs), [&] {
    auto found = mapRequests_.find(type);
    return found != mapRequests_.end() && found->second >= count;
  });
}

bool MorvekAgent::DropQueuePort(std::uint32_t type) {
  std::lock_guard guard(lock_);
  if (!ports_.contains(type)) return false;
  DropPort(type);
  changed_.notify_all();
  return true;
}

}  // namespace Platform::KernelSim
