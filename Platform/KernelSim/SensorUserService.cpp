#include "Platform/KernelSim/SensorUserService.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace Platform::KernelSim {
namespace {

constexpr std::uint32_t kConnectionType = 0;
constexpr std::uint32_t kRequestPortType = 0;
constexpr std::uint32_t kReplySelector = 0;

std::chrono::steady_clock::time_point Deadline(int timeoutMs) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
}

template <typename T>
void Put(std::vector<std::uint8_t>& out, std::size_t offset, T value) {
  std::memcpy(out.data() + offset, &value, sizeof value);
}

}  // namespace

SensorUserService::~SensorUserService() {
  for (auto& [connection, fd] : ports_) ::close(fd);
}

std::vector<std::uint8_t> SensorUserService::MakeRequest(std::uint16_t command, std::uint16_t version,
                                                         std::uint32_t requestId, std::span<const std::uint8_t> body,
                                                         std::optional<std::uint32_t> lengthField) {
  std::vector<std::uint8_t> request(12 + body.size());
  Put(request, 0, command);
  Put(request, 2, version);
  Put(request, 4, lengthField.value_or(static_cast<std::uint32_t>(request.size())));
  Put(request, 8, requestId);
  if (!body.empty()) std::memcpy(request.data() + 12, body.data(), body.size());
  return request;
}

bool SensorUserService::HasRequestPort() const {
  std::lock_guard guard(lock_);
  return latestPort_.has_value();
}

bool SensorUserService::WaitForRequestPort(int timeoutMs) const {
  std::unique_lock guard(lock_);
  return changed_.wait_until(guard, Deadline(timeoutMs), [&] { return latestPort_.has_value(); });
}

std::uint64_t SensorUserService::PortRegistrations() const {
  std::lock_guard guard(lock_);
  return registrations_;
}

bool SensorUserService::WaitForPortRegistrations(std::uint64_t count, int timeoutMs) const {
  std::unique_lock guard(lock_);
  return changed_.wait_until(guard, Deadline(timeoutMs), [&] { return registrations_ >= count; });
}

bool SensorUserService::SendRequest(std::int32_t token, std::span<const std::uint8_t> request) {
  std::vector<std::uint8_t> message(kMachHeaderSize + request.size(), 0);
  Put(message, 4, static_cast<std::uint32_t>(message.size()));  // msgh_size
  Put(message, 20, token);                                      // msgh_id: the request's token
  if (!request.empty()) std::memcpy(message.data() + kMachHeaderSize, request.data(), request.size());
  return SendRawMessage(message);
}

bool SensorUserService::SendRawMessage(std::span<const std::uint8_t> message) {
  std::lock_guard guard(lock_);
  if (!latestPort_) return false;
  const int fd = ports_.at(*latestPort_);
  return ::send(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
         static_cast<ssize_t>(message.size());
}

std::vector<SensorUserService::Reply> SensorUserService::Replies() const {
  std::lock_guard guard(lock_);
  return replies_;
}

void SensorUserService::ClearReplies() {
  std::lock_guard guard(lock_);
  replies_.clear();
}

bool SensorUserService::WaitForReplies(std::size_t count, int timeoutMs) const {
  std::unique_lock guard(lock_);
  return changed_.wait_until(guard, Deadline(timeoutMs), [&] { return replies_.size() >= count; });
}

void SensorUserService::SetReplyStatus(std::uint64_t status) {
  std::lock_guard guard(lock_);
  replyStatus_ = status;
}

void SensorUserService::FailReplies(std::optional<kern_return_t> code) {
  std::lock_guard guard(lock_);
  failReplies_ = code;
}

void SensorUserService::RefuseOpen(std::optional<kern_return_t> code) {
  std::lock_guard guard(lock_);
  refuseOpen_ = code;
}

std::size_t SensorUserService::OpenConnections() const {
  std::lock_guard guard(lock_);
  return open_.size();
}

kern_return_t SensorUserService::Open(ConnectionId connection, std::uint32_t type) {
  std::lock_guard guard(lock_);
  if (refuseOpen_) return *refuseOpen_;
  if (type != kConnectionType) return kIOReturnBadArgument;
  open_[connection] = true;
  changed_.notify_all();
  return kIOReturnSuccess;
}

kern_return_t SensorUserService::Call(ConnectionId connection, std::uint32_t selector,
                                      std::span<const std::uint64_t> scalarsIn, std::span<const std::uint8_t> structIn,
                                      std::uint32_t scalarOutCapacity, std::uint32_t,
                                      std::vector<std::uint64_t>& scalarsOut, std::vector<std::uint8_t>&) {
  std::lock_guard guard(lock_);
  if (selector != kReplySelector || scalarsIn.size() != 1 || scalarOutCapacity < 1 || structIn.empty()) {
    return kIOReturnBadArgument;
  }
  if (failReplies_) return *failReplies_;
  replies_.push_back({connection, static_cast<std::int64_t>(scalarsIn[0]), {structIn.begin(), structIn.end()}});
  scalarsOut.push_back(replyStatus_);
  changed_.notify_all();
  return kIOReturnSuccess;
}

kern_return_t SensorUserService::MapMemory(ConnectionId, std::uint32_t, int*, std::uint64_t*) {
  return kIOReturnUnsupported;
}

kern_return_t SensorUserService::SetNotificationPort(ConnectionId connection, std::uint32_t type, int sendFd,
                                                     std::uint64_t) {
  std::lock_guard guard(lock_);
  if (type != kRequestPortType) {
    if (sendFd >= 0) ::close(sendFd);
    return kIOReturnBadArgument;
  }
  if (auto old = ports_.find(connection); old != ports_.end()) {
    ::close(old->second);
    ports_.erase(old);
  }
  if (sendFd >= 0) {
    ports_[connection] = sendFd;
    latestPort_ = connection;
    ++registrations_;
  } else if (latestPort_ == connection) {
    latestPort_.reset();
  }
  changed_.notify_all();
  return kIOReturnSuccess;
}

void SensorUserService::Closed(ConnectionId connection) {
  std::lock_guard guard(lock_);
  open_.erase(connection);
  if (auto port = ports_.find(connection); port != ports_.end()) {
    ::close(port->second);
    ports_.erase(port);
  }
  if (latestPort_ == connection) {
    latestPort_.reset();
    if (!ports_.empty()) latestPort_ = ports_.rbegin()->first;
  }
  changed_.notify_all();
}

}  // namespace Platform::KernelSim
