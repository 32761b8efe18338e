#include "Platform/KernelSim/Simulator.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "Platform/KernelClient/KernelClient.h"
#include "Platform/KernelClient/Wire.h"

namespace Platform::KernelSim {

namespace Wire = Platform::KernelClient::Wire;

struct Simulator::State {
  struct Service {
    int listenFd;
    std::uint64_t id;
    std::shared_ptr<UserClient> client;
  };
  struct Connection {
    int fd;
    std::string service;
    std::shared_ptr<UserClient> client;
    bool opened = false;
  };

  mutable std::mutex lock;
  int epollFd = -1;
  int wakeFd = -1;
  bool stopping = false;
  std::uint64_t nextId = 1;
  std::map<std::string, Service> services;
  std::map<std::uint64_t, std::string> listeners;  // listening id -> service name
  std::map<std::uint64_t, Connection> connections;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(Wire::kMaxDatagram);
  std::thread thread;

  void CloseConnection(std::uint64_t id) {
    auto it = connections.find(id);
    if (it == connections.end()) return;
    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, it->second.fd, nullptr);
    ::close(it->second.fd);
    auto client = std::move(it->second.client);
    connections.erase(it);
    client->Closed(id);
  }

  void Accept(const std::string& name) {
    auto service = services.find(name);
    if (service == services.end()) return;
    for (;;) {
      // Non-blocking: replies go out under the simulator's lock, so a client that stops reading must not
      // be able to hold the thread (and with it every other connection) in a send.
      const int fd = ::accept4(service->second.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      const std::uint64_t id = nextId++;
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = id;
      if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
        ::close(fd);
        return;
      }
      connections.emplace(id, Connection{fd, name, service->second.client});
      return;  // level-triggered: a further pending connection wakes the loop again
    }
  }

  // False when the reply could not be sent at once (the client does not read its replies, or is gone):
  // the caller then ends the connection instead of waiting for it.
  bool Reply(int fd, kern_return_t status, std::span<const std::uint64_t> scalars, std::span<const std::uint8_t> bytes,
             std::uint64_t mappingSize = 0, int sendFd = -1) {
    Wire::ReplyHeader header{};
    header.status = static_cast<std::uint32_t>(KernReturnValue(status));
    header.scalarOutCount = static_cast<std::uint32_t>(scalars.size());
    header.structOutSize = static_cast<std::uint32_t>(bytes.size());
    header.mappingSize = mappingSize;
    std::vector<std::uint8_t> out(sizeof header + scalars.size() * 8 + bytes.size());
    std::memcpy(out.data(), &header, sizeof header);
    if (!scalars.empty()) std::memcpy(out.data() + sizeof header, scalars.data(), scalars.size() * 8);
    if (!bytes.empty()) std::memcpy(out.data() + sizeof header + scalars.size() * 8, bytes.data(), bytes.size());
    return Wire::SendDatagram(fd, out, sendFd) == 0;
  }

  void Handle(std::uint64_t id) {
    if (!ServeRequest(id)) CloseConnection(id);
  }

  // Serves one request of a connection; false when the connection is to end.
  bool ServeRequest(std::uint64_t id) {
    auto it = connections.find(id);
    if (it == connections.end()) return true;
    Connection& connection = it->second;
    std::size_t length = 0;
    int fd = -1;
    const int error = Wire::ReceiveDatagram(connection.fd, buffer, &length, &fd, 0);
    if (error == ETIMEDOUT) return true;
    if (error != 0) return false;
    auto request = length <= buffer.size() ? Wire::ParseRequest(std::span(buffer.data(), length)) : std::nullopt;
    const auto op = request ? static_cast<Wire::Op>(request->header.op) : Wire::Op{};
    if (fd >= 0 && op != Wire::Op::kSetNotificationPort) ::close(fd), fd = -1;
    if (!request) {
      if (fd >= 0) ::close(fd);
      return Reply(connection.fd, kIOReturnBadArgument, {}, {});
    }
    const Wire::RequestHeader& h = request->header;
    if (op != Wire::Op::kOpen && !connection.opened) {
      if (fd >= 0) ::close(fd);
      return Reply(connection.fd, kIOReturnNotOpen, {}, {});
    }
    switch (op) {
      case Wire::Op::kOpen: {
        const kern_return_t result = connection.client->Open(id, h.selector);
        connection.opened = connection.opened || result == kIOReturnSuccess;
        return Reply(connection.fd, result, {}, {});
      }
      case Wire::Op::kCall: {
        std::vector<std::uint64_t> scalarsIn(h.scalarInCount);
        if (!scalarsIn.empty()) std::memcpy(scalarsIn.data(), request->scalars.data(), request->scalars.size());
        std::vector<std::uint64_t> scalarsOut;
        std::vector<std::uint8_t> structOut;
        kern_return_t result = connection.client->Call(id, h.selector, scalarsIn, request->structIn,
                                                       h.scalarOutCapacity, h.structOutCapacity, scalarsOut, structOut);
        if (scalarsOut.size() > h.scalarOutCapacity) scalarsOut.resize(h.scalarOutCapacity);
        if (structOut.size() > h.structOutCapacity) structOut.resize(h.structOutCapacity);
        if (result != kIOReturnSuccess) scalarsOut.clear(), structOut.clear();
        return Reply(connection.fd, result, scalarsOut, structOut);
      }
      case Wire::Op::kMapMemory: {
        int memory = -1;
        std::uint64_t size = 0;
        const kern_return_t result = connection.client->MapMemory(id, h.selector, &memory, &size);
        if (result != kIOReturnSuccess || memory < 0) {
          return Reply(connection.fd, result == kIOReturnSuccess ? kIOReturnNoMemory : result, {}, {});
        }
        return Reply(connection.fd, result, {}, {}, size, memory);
      }
      case Wire::Op::kSetNotificationPort: {
        return Reply(connection.fd, connection.client->SetNotificationPort(id, h.selector, fd, h.reference), {}, {});
      }
    }
    return Reply(connection.fd, kIOReturnUnsupported, {}, {});
  }
};

Simulator::Simulator(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<Simulator> Simulator::Start() {
  auto state = std::make_unique<State>();
  state->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->epollFd < 0 || state->wakeFd < 0) {
    if (state->epollFd >= 0) ::close(state->epollFd);
    if (state->wakeFd >= 0) ::close(state->wakeFd);
    return nullptr;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = 0;
  ::epoll_ctl(state->epollFd, EPOLL_CTL_ADD, state->wakeFd, &event);
  std::unique_ptr<Simulator> simulator(new Simulator(std::move(state)));
  simulator->state_->thread = std::thread([raw = simulator.get()] { raw->Serve(); });
  return simulator;
}

Simulator::~Simulator() {
  std::vector<std::string> names;
  {
    std::lock_guard guard(state_->lock);
    for (const auto& [name, service] : state_->services) names.push_back(name);
  }
  for (const auto& name : names) Unpublish(name);
  {
    std::lock_guard guard(state_->lock);
    state_->stopping = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(state_->wakeFd, &one, sizeof one);
  state_->thread.join();
  ::close(state_->epollFd);
  ::close(state_->wakeFd);
}

void Simulator::Serve() {
  epoll_event events[16];
  for (;;) {
    const int count = ::epoll_wait(state_->epollFd, events, 16, -1);
    if (count < 0 && errno != EINTR) return;
    std::lock_guard guard(state_->lock);
    if (state_->stopping) return;
    for (int i = 0; i < count; ++i) {
      const std::uint64_t id = events[i].data.u64;
      if (id == 0) {
        std::uint64_t drained;
        [[maybe_unused]] auto got = ::read(state_->wakeFd, &drained, sizeof drained);
      } else if (auto listener = state_->listeners.find(id); listener != state_->listeners.end()) {
        state_->Accept(listener->second);
      } else if ((events[i].events & (EPOLLHUP | EPOLLERR)) != 0 && (events[i].events & EPOLLIN) == 0) {
        state_->CloseConnection(id);
      } else {
        state_->Handle(id);
      }
    }
  }
}

bool Simulator::Publish(const std::string& name, std::shared_ptr<UserClient> client) {
  if (name.empty() || name.find('/') != std::string::npos || !client) return false;
  Unpublish(name);
  const std::string path = Platform::KernelClient::ServicePath(name);
  const std::string staging = path + ".binding." + std::to_string(::getpid());
  std::error_code ignored;
  std::filesystem::create_directories(Platform::KernelClient::ServiceDirectory(), ignored);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (staging.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, staging.c_str(), staging.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  ::unlink(staging.c_str());
  // Bound and listening before it appears under its name, so a client never finds a dead socket.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
      ::rename(staging.c_str(), path.c_str()) != 0) {
    ::unlink(staging.c_str());
    ::close(fd);
    return false;
  }
  std::lock_guard guard(state_->lock);
  const std::uint64_t id = state_->nextId++;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = id;
  ::epoll_ctl(state_->epollFd, EPOLL_CTL_ADD, fd, &event);
  state_->services[name] = State::Service{fd, id, std::move(client)};
  state_->listeners[id] = name;
  return true;
}

void Simulator::Unpublish(const std::string& name) {
  std::lock_guard guard(state_->lock);
  auto service = state_->services.find(name);
  if (service == state_->services.end()) return;
  ::unlink(Platform::KernelClient::ServicePath(name).c_str());
  ::epoll_ctl(state_->epollFd, EPOLL_CTL_DEL, service->second.listenFd, nullptr);
  ::close(service->second.listenFd);
  state_->listeners.erase(service->second.id);
  std::vector<std::uint64_t> ids;
  for (const auto& [id, connection] : state_->connections) {
    if (connection.service == name) ids.push_back(id);
  }
  for (std::uint64_t id : ids) state_->CloseConnection(id);
  state_->services.erase(service);
}

bool Simulator::IsPublished(const std::string& name) const {
  std::lock_guard guard(state_->lock);
  return state_->services.contains(name);
}

std::size_t Simulator::ConnectionCount(const std::string& name) const {
  std::lock_guard guard(state_->lock);
  std::size_t count = 0;
  for (const auto& [id, connection] : state_->connections) count += connection.service == name ? 1 : 0;
  return count;
}

}  // namespace Platform::KernelSim
