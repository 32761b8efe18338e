#include "Platform/KernelClient/KernelClient.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Platform/KernelClient/Wire.h"
#include "Platform/Root/Root.h"

namespace Platform::KernelClient {

std::string ServiceDirectory() { return Platform::SystemPath("/var/run/qvkernel"); }
std::string ServicePath(const std::string& name) { return ServiceDirectory() + "/" + name; }

namespace {

// How long a call waits for the kernel side before giving up on it.
constexpr int kReplyTimeoutMs = 30'000;

struct Object {
  virtual ~Object() = default;
};

struct Connection : Object {
  explicit Connection(int s) : socket(s) {}
  ~Connection() override { ::close(socket); }
  int socket;
  std::mutex callLock;  // one request/reply exchange at a time on the socket
  std::vector<std::uint8_t> buffer;
};

struct Service : Object {
  std::string name;
  std::mutex lock;
  std::shared_ptr<Connection> opening;  // the connection an open under way waits on
  bool cancelled = false;
};

struct Iterator : Object {
  std::mutex lock;
  std::deque<io_object_t> services;
};

struct Port : Object {
  Port(int r, int s) : receiveFd(r), sendFd(s) {}
  ~Port() override {
    ::close(receiveFd);
    if (sendFd >= 0) ::close(sendFd);
  }
  int receiveFd;
  int sendFd;  // handed to the kernel side on registration, then closed here
  std::atomic<bool> deallocated{false};
  std::mutex lock;
};

// Process-wide table of names. Names start high and odd-looking so a stray small integer is not a name.
class Names {
 public:
  mach_port_t Add(std::shared_ptr<Object> object) {
    std::lock_guard guard(lock_);
    const mach_port_t name = next_;
    next_ += 4;
    table_.emplace(name, std::move(object));
    return name;
  }
  template <typename T>
  std::shared_ptr<T> Find(mach_port_t name) {
    std::lock_guard guard(lock_);
    auto it = table_.find(name);
    if (it == table_.end()) return nullptr;
    return std::dynamic_pointer_cast<T>(it->second);
  }
  std::size_t Count() {
    std::lock_guard guard(lock_);
    return table_.size();
  }
  std::shared_ptr<Object> Remove(mach_port_t name) {
    std::lock_guard guard(lock_);
    auto it = table_.find(name);
    if (it == table_.end()) return nullptr;
    auto object = std::move(it->second);
    table_.erase(it);
    return object;
  }

 private:
  std::mutex lock_;
  mach_port_t next_ = 0x1103;
  std::unordered_map<mach_port_t, std::shared_ptr<Object>> table_;
};

// Never destroyed: queue threads may still release names while the process exits.
Names& TheNames() {
  static Names& names = *new Names;
  return names;
}

struct Mappings {
  std::mutex lock;
  std::map<std::uint64_t, std::uint64_t> sizes;
};
Mappings& TheMappings() {
  static Mappings& mappings = *new Mappings;
  return mappings;
}

}  // namespace

std::size_t LiveNameCount() { return TheNames().Count(); }

int PortReceiveDescriptor(mach_port_t portName) {
  auto port = TheNames().Find<Port>(portName);
  return port ? port->receiveFd : -1;
}

std::size_t LiveMappingCount() {
  Mappings& mappings = TheMappings();
  std::lock_guard guard(mappings.lock);
  return mappings.sizes.size();
}

namespace {

bool IsPublished(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

kern_return_t FromSendErrno(int error) {
  if (error == EPIPE || error == ECONNRESET || error == ENOTCONN || error == EBADF) return MACH_SEND_INVALID_DEST;
  if (error == EAGAIN) return kIOReturnNotResponding;  // the send time-out passed
  return kIOReturnIPCError;
}

// One exchange on a connection: sends the request (with `fd` attached) and waits for the reply.
// `replyFd` receives a descriptor sent back, when asked for.
kern_return_t Exchange(Connection& connection, const Wire::RequestHeader& header,
                       std::span<const std::uint64_t> scalars, std::span<const std::uint8_t> structIn, int fd,
                       Wire::Reply& reply, int* replyFd) {
  std::vector<std::uint8_t>& buffer = connection.buffer;
  buffer.resize(sizeof header + scalars.size() * 8 + structIn.size());
  std::memcpy(buffer.data(), &header, sizeof header);
  if (!scalars.empty()) std::memcpy(buffer.data() + sizeof header, scalars.data(), scalars.size() * 8);
  if (!structIn.empty())
    std::memcpy(buffer.data() + sizeof header + scalars.size() * 8, structIn.data(), structIn.size());
  if (const int error = Wire::SendDatagram(connection.socket, buffer, fd); error != 0) return FromSendErrno(error);

  buffer.resize(Wire::kMaxDatagram);
  std::size_t length = 0;
  int received = -1;
  const int error = Wire::ReceiveDatagram(connection.socket, buffer, &length, &received, kReplyTimeoutMs);
  if (error == -1 || error == ECONNRESET) return MACH_RCV_PORT_DIED;
  // A late reply would be taken for the answer to the next request: a connection that lost track of
  // its exchange is ended, so its user opens a new one.
  if (error != 0) {
    ::shutdown(connection.socket, SHUT_RDWR);
    return error == ETIMEDOUT ? kIOReturnNotResponding : kIOReturnIPCError;
  }
  if (replyFd != nullptr) {
    *replyFd = received;
  } else if (received >= 0) {
    ::close(received);
  }
  auto parsed = length <= buffer.size() ? Wire::ParseReply(std::span(buffer.data(), length)) : std::nullopt;
  if (!parsed) {
    if (replyFd != nullptr && *replyFd >= 0) ::close(*replyFd), *replyFd = -1;
    return kIOReturnIPCError;
  }
  reply = *parsed;
  return KernReturn(reply.header.status);
}

}  // namespace
}  // namespace Platform::KernelClient

using namespace Platform::KernelClient;

mach_port_t mach_task_self() { return 0x103; }

IOMatching IOServiceMatching(const char* name) { return IOMatching{name != nullptr ? name : ""}; }

io_service_t IOServiceGetMatchingService(mach_port_t, const IOMatching& matching) {
  if (matching.name.empty() || matching.name.find('/') != std::string::npos) return MACH_PORT_NULL;
  if (!IsPublished(ServicePath(matching.name))) return MACH_PORT_NULL;
  auto service = std::make_shared<Service>();
  service->name = matching.name;
  return TheNames().Add(std::move(service));
}

std::string IOServiceName(io_service_t service) {
  auto found = TheNames().Find<Service>(service);
  return found ? found->name : std::string();
}

kern_return_t IOObjectRelease(io_object_t object) {
  auto removed = TheNames().Remove(object);
  if (!removed) return KERN_INVALID_ARGUMENT;
  if (auto connection = std::dynamic_pointer_cast<Connection>(removed)) ::shutdown(connection->socket, SHUT_RDWR);
  if (auto iterator = std::dynamic_pointer_cast<Iterator>(removed)) {
    // The services it still holds go with it: nobody else can reach their names any more.
    std::deque<io_object_t> services;
    {
      std::lock_guard guard(iterator->lock);
      services.swap(iterator->services);
    }
    for (io_object_t service : services) TheNames().Remove(service);
  }
  return KERN_SUCCESS;
}

kern_return_t IOServiceOpen(io_service_t serviceName, task_port_t, std::uint32_t type, io_connect_t* connect) {
  if (connect == nullptr) return kIOReturnBadArgument;
  *connect = MACH_PORT_NULL;
  auto service = TheNames().Find<Service>(serviceName);
  if (!service) return kIOReturnBadArgument;
  const std::string path = ServicePath(service->name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return kIOReturnBadArgument;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (s < 0) return kIOReturnNoResources;
  auto connection = std::make_shared<Connection>(s);
  {
    std::lock_guard guard(service->lock);
    if (service->cancelled) return kIOReturnAborted;
    service->opening = connection;
  }
  // A kernel side that takes no more connections (its backlog full) would hold the connect, and one that
  // reads no more requests a send, for ever: both wait at most as long as a reply.
  const timeval limit{kReplyTimeoutMs / 1000, (kReplyTimeoutMs % 1000) * 1000};
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  kern_return_t result;
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    result = errno == EAGAIN                            ? kIOReturnNotResponding
             : errno == ENOENT || errno == ECONNREFUSED ? kIOReturnNotFound
                                                        : kIOReturnIPCError;
  } else {
    Wire::RequestHeader header{};
    header.op = static_cast<std::uint32_t>(Wire::Op::kOpen);
    header.selector = type;
    Wire::Reply reply;
    std::lock_guard guard(connection->callLock);
    result = Exchange(*connection, header, {}, {}, -1, reply, nullptr);
  }
  {
    std::lock_guard guard(service->lock);
    service->opening.reset();
    if (service->cancelled) return kIOReturnAborted;  // whatever the kernel side answered, if anything
  }
  // A kernel side that vanished between lookup and open means the service is gone.
  if (result == MACH_SEND_INVALID_DEST || result == MACH_RCV_PORT_DIED) return kIOReturnNotFound;
  if (result != kIOReturnSuccess) return result;
  *connect = TheNames().Add(std::move(connection));
  return kIOReturnSuccess;
}

kern_return_t IOServiceClose(io_connect_t connect) {
  if (!TheNames().Find<Connection>(connect)) return kIOReturnBadArgument;
  return IOObjectRelease(connect);
}

kern_return_t IOConnectCancelCalls(io_connect_t connect) {
  auto connection = TheNames().Find<Connection>(connect);
  if (!connection) return kIOReturnBadArgument;
  ::shutdown(connection->socket, SHUT_RDWR);  // a receive under way returns; the socket stays open
  return kIOReturnSuccess;
}

kern_return_t IOServiceCancelOpen(io_service_t serviceName) {
  auto service = TheNames().Find<Service>(serviceName);
  if (!service) return kIOReturnBadArgument;
  std::lock_guard guard(service->lock);
  service->cancelled = true;
  if (service->opening) ::shutdown(service->opening->socket, SHUT_RDWR);  // its receive returns
  return kIOReturnSuccess;
}

kern_return_t IOConnectCallMethod(io_connect_t connect, std::uint32_t selector, const std::uint64_t* input,
                                  std::uint32_t inputCnt, const void* inputStruct, std::size_t inputStructCnt,
                                  std::uint64_t* output, std::uint32_t* outputCnt, void* outputStruct,
                                  std::size_t* outputStructCnt) {
  auto connection = TheNames().Find<Connection>(connect);
  if (!connection) return MACH_SEND_INVALID_DEST;
  const std::uint32_t scalarCapacity = outputCnt != nullptr ? *outputCnt : 0;
  const std::size_t structCapacity = outputStructCnt != nullptr ? *outputStructCnt : 0;
  if (inputCnt > Wire::kMaxScalars || scalarCapacity > Wire::kMaxScalars) return kIOReturnBadArgument;
  if (inputStructCnt > Wire::kMaxStructSize || structCapacity > Wire::kMaxStructSize) return kIOReturnBadArgument;
  if ((inputCnt != 0 && input == nullptr) || (inputStructCnt != 0 && inputStruct == nullptr))
    return kIOReturnBadArgument;
  if ((scalarCapacity != 0 && output == nullptr) || (structCapacity != 0 && outputStruct == nullptr)) {
    return kIOReturnBadArgument;
  }
  Wire::RequestHeader header{};
  header.op = static_cast<std::uint32_t>(Wire::Op::kCall);
  header.selector = selector;
  header.scalarInCount = inputCnt;
  header.structInSize = static_cast<std::uint32_t>(inputStructCnt);
  header.scalarOutCapacity = scalarCapacity;
  header.structOutCapacity = static_cast<std::uint32_t>(structCapacity);

  std::lock_guard guard(connection->callLock);
  Wire::Reply reply;
  const kern_return_t result =
      Exchange(*connection, header, std::span(input, inputCnt),
               std::span(static_cast<const std::uint8_t*>(inputStruct), inputStructCnt), -1, reply, nullptr);
  if (result != kIOReturnSuccess) {
    if (outputCnt != nullptr) *outputCnt = 0;
    if (outputStructCnt != nullptr) *outputStructCnt = 0;
    return result;
  }
  // The kernel side may not write more than was offered.
  if (reply.header.scalarOutCount > scalarCapacity || reply.structOut.size() > structCapacity) return kIOReturnOverrun;
  if (output != nullptr && !reply.scalars.empty()) std::memcpy(output, reply.scalars.data(), reply.scalars.size());
  if (outputStruct != nullptr && !reply.structOut.empty())
    std::memcpy(outputStruct, reply.structOut.data(), reply.structOut.size());
  if (outputCnt != nullptr) *outputCnt = reply.header.scalarOutCount;
  if (outputStructCnt != nullptr) *outputStructCnt = reply.structOut.size();
  return kIOReturnSuccess;
}

kern_return_t IOConnectCallStructMethod(io_connect_t connect, std::uint32_t selector, const void* inputStruct,
                                        std::size_t inputStructCnt, void* outputStruct, std::size_t* outputStructCnt) {
  return IOConnectCallMethod(connect, selector, nullptr, 0, inputStruct, inputStructCnt, nullptr, nullptr, outputStruct,
                             outputStructCnt);
}

kern_return_t IOConnectMapMemory64(io_connect_t connect, std::uint32_t memoryType, task_port_t,
                                   mach_vm_address_t* atAddress, mach_vm_size_t* ofSize, IOOptionBits options) {
  if (atAddress == nullptr || ofSize == nullptr) return kIOReturnBadArgument;
  auto connection = TheNames().Find<Connection>(connect);
  if (!connection) return MACH_SEND_INVALID_DEST;
  Wire::RequestHeader header{};
  header.op = static_cast<std::uint32_t>(Wire::Op::kMapMemory);
  header.selector = memoryType;
  header.reference = options;
  Wire::Reply reply;
  int fd = -1;
  kern_return_t result;
  {
    std::lock_guard guard(connection->callLock);
    result = Exchange(*connection, header, {}, {}, -1, reply, &fd);
  }
  if (result != kIOReturnSuccess) {
    if (fd >= 0) ::close(fd);
    return result;
  }
  if (fd < 0) return kIOReturnIPCError;
  struct stat st {};
  const std::uint64_t size = reply.header.mappingSize;
  if (::fstat(fd, &st) != 0 || size == 0 || size > static_cast<std::uint64_t>(st.st_size)) {
    ::close(fd);
    return kIOReturnIPCError;
  }
  // Memory the kernel side could still shrink would fault (SIGBUS) on the next access past its new end:
  // only memory sealed against shrinking is mapped.
  if (const int seals = ::fcntl(fd, F_GET_SEALS); seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
    ::close(fd);
    return kIOReturnIPCError;
  }
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (memory == MAP_FAILED) return kIOReturnNoMemory;
  {
    Mappings& mappings = TheMappings();
    std::lock_guard guard(mappings.lock);
    mappings.sizes[reinterpret_cast<std::uint64_t>(memory)] = size;
  }
  RegisterDataQueueMapping(memory, size);
  *atAddress = reinterpret_cast<std::uint64_t>(memory);
  *ofSize = size;
  return kIOReturnSuccess;
}

kern_return_t IOConnectUnmapMemory64(io_connect_t, std::uint32_t, task_port_t, mach_vm_address_t atAddress) {
  std::uint64_t size = 0;
  {
    Mappings& mappings = TheMappings();
    std::lock_guard guard(mappings.lock);
    auto it = mappings.sizes.find(atAddress);
    if (it == mappings.sizes.end()) return kIOReturnBadArgument;
    size = it->second;
    mappings.sizes.erase(it);
  }
  UnregisterDataQueueMapping(reinterpret_cast<void*>(atAddress));
  ::munmap(reinterpret_cast<void*>(atAddress), size);
  return kIOReturnSuccess;
}

kern_return_t IOCreateReceivePort(std::uint32_t, mach_port_t* recvPort) {
  if (recvPort == nullptr) return kIOReturnBadArgument;
  *recvPort = MACH_PORT_NULL;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return kIOReturnNoResources;
  // The kernel side never waits on a full port: a wake-up that finds the port full is already pending.
  ::fcntl(pair[1], F_SETFL, ::fcntl(pair[1], F_GETFL) | O_NONBLOCK);
  *recvPort = TheNames().Add(std::make_shared<Port>(pair[0], pair[1]));
  return kIOReturnSuccess;
}

mach_port_t IODataQueueAllocateNotificationPort() {
  mach_port_t port = MACH_PORT_NULL;
  return IOCreateReceivePort(0, &port) == kIOReturnSuccess ? port : MACH_PORT_NULL;
}

kern_return_t IOConnectSetNotificationPort(io_connect_t connect, std::uint32_t type, mach_port_t portName,
                                           std::uintptr_t reference) {
  auto connection = TheNames().Find<Connection>(connect);
  if (!connection) return MACH_SEND_INVALID_DEST;
  std::shared_ptr<Port> port;
  if (portName != MACH_PORT_NULL) {
    port = TheNames().Find<Port>(portName);
    if (!port) return kIOReturnBadArgument;
  }
  Wire::RequestHeader header{};
  header.op = static_cast<std::uint32_t>(Wire::Op::kSetNotificationPort);
  header.selector = type;
  header.reference = reference;
  std::unique_lock portGuard = port ? std::unique_lock(port->lock) : std::unique_lock<std::mutex>();
  const int fd = port ? port->sendFd : -1;
  if (port && fd < 0) return kIOReturnBadArgument;  // already handed to the kernel side
  Wire::Reply reply;
  kern_return_t result;
  {
    std::lock_guard guard(connection->callLock);
    result = Exchange(*connection, header, {}, {}, fd, reply, nullptr);
  }
  if (result == kIOReturnSuccess && port) {
    // Only the kernel side holds the sending end from now on, so its end shows as the port dying.
    ::close(port->sendFd);
    port->sendFd = -1;
  }
  return result;
}

kern_return_t mach_port_deallocate(task_port_t, mach_port_name_t name) {
  auto removed = TheNames().Remove(name);
  if (!removed) return KERN_INVALID_NAME;
  if (auto port = std::dynamic_pointer_cast<Port>(removed)) {
    port->deallocated.store(true, std::memory_order_release);
    ::shutdown(port->receiveFd, SHUT_RDWR);  // wakes a receive blocked on it
  } else if (auto connection = std::dynamic_pointer_cast<Connection>(removed)) {
    ::shutdown(connection->socket, SHUT_RDWR);
  }
  return KERN_SUCCESS;
}

kern_return_t mach_msg(mach_msg_header_t* msg, mach_msg_option_t option, mach_msg_size_t, mach_msg_size_t rcvSize,
                       mach_port_name_t rcvName, mach_msg_timeout_t timeout, mach_port_name_t) {
  if ((option & MACH_RCV_MSG) == 0 || (option & MACH_SEND_MSG) != 0) return KERN_INVALID_ARGUMENT;
  if (msg == nullptr || rcvSize < sizeof(mach_msg_header_t) + sizeof(mach_msg_trailer_t)) return MACH_RCV_TOO_LARGE;
  auto port = TheNames().Find<Port>(rcvName);
  if (!port) return MACH_RCV_INVALID_NAME;
  const int timeoutMs =
      (option & MACH_RCV_TIMEOUT) != 0 ? static_cast<int>(std::min<mach_msg_timeout_t>(timeout, INT32_MAX)) : -1;
  auto* bytes = reinterpret_cast<std::uint8_t*>(msg);
  std::size_t length = 0;
  const int error = Wire::ReceiveDatagram(port->receiveFd, std::span(bytes, rcvSize), &length, nullptr, timeoutMs);
  if (port->deallocated.load(std::memory_order_acquire)) return MACH_RCV_INVALID_NAME;
  if (error == ETIMEDOUT) return MACH_RCV_TIMED_OUT;
  if (error == -1) return MACH_RCV_PORT_DIED;
  if (error != 0) return MACH_RCV_INVALID_NAME;
  const std::size_t messageSize = std::max<std::size_t>((length + 3) & ~std::size_t{3}, sizeof(mach_msg_header_t));
  if (messageSize + sizeof(mach_msg_trailer_t) > rcvSize) return MACH_RCV_TOO_LARGE;
  if (messageSize > length) std::memset(bytes + length, 0, messageSize - length);
  msg->msgh_size = static_cast<mach_msg_size_t>(messageSize);
  msg->msgh_local_port = rcvName;
  const mach_msg_trailer_t trailer{0, sizeof(mach_msg_trailer_t)};
  std::memcpy(bytes + messageSize, &trailer, sizeof trailer);
  return KERN_SUCCESS;
}

// Service matched / terminated notifications, watched with inotify on the service folder: a service is
// published by renaming its bound socket into place and withdrawn by removing it.
struct IONotificationPort {
  int inotifyFd = -1;
  struct Registration {
    bool terminated;
    std::string name;
    IOServiceMatchingCallback callback;
    void* refCon;
    io_iterator_t iterator;
  };
  std::vector<Registration> registrations;
};

IONotificationPortRef IONotificationPortCreate(mach_port_t) {
  std::error_code ignored;
  std::filesystem::create_directories(ServiceDirectory(), ignored);
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  if (::inotify_add_watch(fd, ServiceDirectory().c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM) < 0) {
    ::close(fd);
    return nullptr;
  }
  auto* notify = new IONotificationPort;
  notify->inotifyFd = fd;
  return notify;
}

void IONotificationPortDestroy(IONotificationPortRef notify) {
  if (notify == nullptr) return;
  ::close(notify->inotifyFd);
  for (auto& registration : notify->registrations) IOObjectRelease(registration.iterator);
  delete notify;
}

int IONotificationPortGetFileDescriptor(IONotificationPortRef notify) {
  return notify != nullptr ? notify->inotifyFd : -1;
}

kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef notify, const char* notificationType,
                                               const IOMatching& matching, IOServiceMatchingCallback callback,
                                               void* refCon, io_iterator_t* notification) {
  if (notify == nullptr || notificationType == nullptr || notification == nullptr || matching.name.empty()) {
    return kIOReturnBadArgument;
  }
  const std::string type = notificationType;
  if (type != kIOFirstMatchNotification && type != kIOTerminatedNotification) return kIOReturnUnsupported;
  auto iterator = std::make_shared<Iterator>();
  const bool terminated = type == kIOTerminatedNotification;
  if (!terminated) {
    if (io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, matching)) {
      iterator->services.push_back(service);
    }
  }
  *notification = TheNames().Add(iterator);
  notify->registrations.push_back({terminated, matching.name, callback, refCon, *notification});
  return kIOReturnSuccess;
}

void IONotificationPortDispatch(IONotificationPortRef notify) {
  if (notify == nullptr) return;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(notify->inotifyFd, buffer, sizeof buffer);
    if (got <= 0) return;
    for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += sizeof(inotify_event) + event->len;
      if (event->len == 0) continue;
      const std::string name(event->name, ::strnlen(event->name, event->len));
      const bool gone = (event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
      if (!gone && !IsPublished(ServicePath(name))) continue;  // a socket being bound, not yet in place
      // A callback may register further notifications, which grows (and may move) the list: walk it by
      // index over the registrations made before this event, and call with a copy. A registration made
      // during the walk already holds what is published now, so this event is not its business.
      const std::size_t registered = notify->registrations.size();
      for (std::size_t i = 0; i < registered; ++i) {
        const IONotificationPort::Registration registration = notify->registrations[i];
        if (registration.terminated != gone || registration.name != name) continue;
        auto iterator = TheNames().Find<Iterator>(registration.iterator);
        if (!iterator) continue;
        auto service = std::make_shared<Service>();
        service->name = name;
        {
          std::lock_guard guard(iterator->lock);
          iterator->services.push_back(TheNames().Add(std::move(service)));
        }
        if (registration.callback != nullptr) registration.callback(registration.refCon, registration.iterator);
      }
    }
  }
}

io_object_t IOIteratorNext(io_iterator_t iteratorName) {
  auto iterator = TheNames().Find<Iterator>(iteratorName);
  if (!iterator) return MACH_PORT_NULL;
  std::lock_guard guard(iterator->lock);
  if (iterator->services.empty()) return MACH_PORT_NULL;
  const io_object_t next = iterator->services.front();
  iterator->services.pop_front();
  return next;
}
