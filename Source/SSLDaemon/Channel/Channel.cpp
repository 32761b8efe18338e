#include "Source/SSLDaemon/Channel/Channel.h"

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "CoreUtils/QVMLogging.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/RunLoop/RunLoop.h"
#include "Platform/UnifiedLog/UnifiedLog.h"

namespace {

// The largest request message the port takes (a header, its request and the receiver's trailer).
constexpr std::size_t kMaxMessageSize = 256 * 1024;
constexpr std::uint32_t kConnectionType = 0;
constexpr std::uint32_t kNotificationType = 0;
constexpr std::uint32_t kReplySelector = 0;

struct PortSource {
  mach_port_t port = MACH_PORT_NULL;
  Platform::RunLoop::SourceId source = 0;
};

// What the channel keeps between callbacks. Everything but the connection is touched only on the
// channel's run loop thread; the connection is also read by the workers, under its own lock.
struct ChannelState {
  std::mutex connectionLock;
  SensorConnectionRef connection;
  std::atomic<RequestCallback> callback{nullptr};
  std::array<std::atomic<RequestHandler>, UserProto::kCommandCount> handlers{};

  Platform::RunLoop* loop = nullptr;
  IONotificationPortRef notifyPort = nullptr;
  Platform::RunLoop::SourceId notifySource = 0;
  io_iterator_t matchedIterator = MACH_PORT_NULL;
  io_iterator_t terminatedIterator = MACH_PORT_NULL;
  std::vector<PortSource> ports;
  std::vector<std::uint8_t> receiveBuffer;
};

ChannelState& State() {
  static ChannelState& state = *new ChannelState;  // workers may still reply while the process exits
  return state;
}

Platform::RunLoop& Loop() {
  ChannelState& state = State();
  return state.loop != nullptr ? *state.loop : Platform::RunLoop::Main();
}

void SetConnection(SensorConnectionRef connection) {
  SensorConnectionRef old;
  {
    std::lock_guard guard(State().connectionLock);
    old = std::exchange(State().connection, std::move(connection));
  }
  // `old` closes here unless a worker still replies on it; then it closes when that worker lets go.
}

void DrainIterator(io_iterator_t iterator) {
  while (io_object_t object = IOIteratorNext(iterator)) IOObjectRelease(object);
}

void RemovePort(mach_port_t port) {
  auto& ports = State().ports;
  for (auto it = ports.begin(); it != ports.end(); ++it) {
    if (it->port != port) continue;
    Loop().RemoveFd(it->source);
    mach_port_deallocate(mach_task_self(), it->port);
    ports.erase(it);
    return;
  }
}

// Takes every waiting message off a request port and hands each to the callback; a port whose kernel
// side went away (its connection closed) is withdrawn.
void ReceiveRequests(mach_port_t port) {
  ChannelState& state = State();
  state.receiveBuffer.resize(kMaxMessageSize);
  for (;;) {
    auto* header = reinterpret_cast<mach_msg_header_t*>(state.receiveBuffer.data());
    const kern_return_t result =
        mach_msg(header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, static_cast<mach_msg_size_t>(state.receiveBuffer.size()),
                 port, 0, MACH_PORT_NULL);
    if (result == MACH_RCV_TIMED_OUT) return;
    if (result == MACH_RCV_TOO_LARGE) {
      QVM_LOG_ERROR("Dropped a request message larger than %lu bytes", static_cast<unsigned long>(kMaxMessageSize));
      continue;
    }
    if (result != KERN_SUCCESS) {
      RemovePort(port);
      return;
    }
    if (RequestCallback callback = state.callback.load()) {
      callback(port, header, static_cast<long>(header->msgh_size), nullptr);
    }
  }
}

std::size_t HandlerIndex(std::uint16_t command) { return static_cast<std::size_t>(command - UserProto::kFirstCommand); }

bool HasHandlerSlot(std::uint16_t command) {
  switch (command) {
    case UserProto::kDeleteFile:
    case UserProto::kRenameFile:
    case UserProto::kLookupName:
    case UserProto::kLookupAddress:
    case UserProto::kMkdir:
    case UserProto::kUnloadRequest:
    case UserProto::kSetContainmentRules:
    case UserProto::kGetContainmentRules:
    case UserProto::kDirectoryListRequest:
      return true;
    default:
      return false;
  }
}

}  // namespace

SensorConnection::~SensorConnection() { IOServiceClose(handle_); }

SensorConnectionRef CurrentConnection() {
  std::lock_guard guard(State().connectionLock);
  return State().connection;
}

void SetChannelRunLoop(Platform::RunLoop* loop) { State().loop = loop; }

bool SetRequestHandler(std::uint16_t command, RequestHandler handler) {
  if (!HasHandlerSlot(command)) return false;
  State().handlers[HandlerIndex(command)].store(handler);
  return true;
}

kern_return_t ConnectAndRegister(RequestCallback requestCallback) {
  ChannelState& state = State();
  ShutdownChannel();
  SetConnection(nullptr);
  state.callback.store(requestCallback);

  state.notifyPort = IONotificationPortCreate(kIOMainPortDefault);
  if (state.notifyPort == nullptr) {
    QVM_LOG_ERROR("Unable to create the notification port");
    return kIOReturnNoResources;
  }
  IONotificationPortRef notifyPort = state.notifyPort;
  state.notifySource = Loop().AddFd(IONotificationPortGetFileDescriptor(notifyPort), EPOLLIN,
                                    [notifyPort](std::uint32_t) { IONotificationPortDispatch(notifyPort); });
  QVM_LOG_DEBUG("Set Adding notification");

  QVM_LOG_DEBUG("Set matching #1 port");
  kern_return_t result =
      IOServiceAddMatchingNotification(notifyPort, kIOFirstMatchNotification, IOServiceMatching(kSensorUserServiceName),
                                       &ConnectCallback, nullptr, &state.matchedIterator);
  if (result != KERN_SUCCESS) {
    QVM_LOG_ERROR("Unable to set Connect Notification result: %k", result);
    return result;
  }
  // Arms the notification; a service that exists already is connected below, not by the callback.
  DrainIterator(state.matchedIterator);

  QVM_LOG_DEBUG("Set matching #2 port");
  result =
      IOServiceAddMatchingNotification(notifyPort, kIOTerminatedNotification, IOServiceMatching(kSensorUserServiceName),
                                       &TerminateCallback, nullptr, &state.terminatedIterator);
  if (result != KERN_SUCCESS) {
    QVM_LOG_ERROR("Unable to set Terminate Notification result: %k", result);
  } else {
    DrainIterator(state.terminatedIterator);
  }

  SensorConnectionRef connection;
  result = Connect(&connection);
  if (result != KERN_SUCCESS) {
    QVM_LOG_ERROR("Failed to connect");
    return result;
  }
  SetConnection(std::move(connection));
  result = MachPortRegister();
  if (result != KERN_SUCCESS) {
    QVM_LOG_WARN("Failed to register mach port, waiting for connect from sensor");
  }
  return result;
}

kern_return_t Connect(SensorConnectionRef* connection) {
  const IOMatching matching = IOServiceMatching(kSensorUserServiceName);
  if (matching.name.empty()) {
    QVM_LOG_ERROR("IOServiceMatching returned a NULL dictionary.");
    return KernReturn(0xFFFFFFFF);
  }
  const io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, matching);
  if (service == MACH_PORT_NULL) {
    QVM_LOG_ERROR("No match found in Connect().");
    return kIOReturnNotFound;
  }
  io_connect_t handle = MACH_PORT_NULL;
  const kern_return_t result = IOServiceOpen(service, mach_task_self(), kConnectionType, &handle);
  IOObjectRelease(service);
  if (result != KERN_SUCCESS) {
    QVM_LOG_ERROR("IOServiceOpen error: %k", result);
    return KernReturn(0xFFFFFFFF);
  }
  *connection = std::make_shared<SensorConnection>(handle);
  return KERN_SUCCESS;
}

kern_return_t MachPortRegister() {
  ChannelState& state = State();
  const SensorConnectionRef connection = CurrentConnection();
  if (state.callback.load() == nullptr || !connection) return KernReturn(0xFFFFFFFF);
  mach_port_t port = MACH_PORT_NULL;
  if (IOCreateReceivePort(0, &port) != KERN_SUCCESS) {
    QVM_LOG_ERROR("Could not register notification port");
    return KernReturn(0xFFFFFFFF);
  }
  QVM_LOG_DEBUG("Adding sources");
  const auto source = Loop().AddFd(Platform::KernelClient::PortReceiveDescriptor(port), EPOLLIN,
                                   [port](std::uint32_t) { ReceiveRequests(port); });
  if (source == 0) {
    mach_port_deallocate(mach_task_self(), port);
    QVM_LOG_ERROR("Could not register notification port");
    return KernReturn(0xFFFFFFFF);
  }
  state.ports.push_back({port, source});
  QVM_LOG_DEBUG("Added sources");
  QVM_LOG_DEBUG("Made notification port");
  const kern_return_t result = IOConnectSetNotificationPort(connection->handle(), kNotificationType, port, 0);
  if (result != KERN_SUCCESS) {
    QVM_LOG_ERROR("IOConnectSetNotificationPort failed: %k", result);
    RemovePort(port);  // the kernel never got it: nothing would ever arrive on it
    return result;
  }
  QVM_LOG_DEBUG("IONotification port registered");
  return KERN_SUCCESS;
}

void ConnectCallback(void*, io_iterator_t iterator) {
  QVM_LOG_DEBUG("Connect Callback");
  bool connected = false;
  while (io_object_t service = IOIteratorNext(iterator)) {
    QVM_LOG_DEBUG("Reconnected = %b", connected);
    if (!connected) {
      SensorConnectionRef fresh;
      if (Connect(&fresh) != KERN_SUCCESS) {
        QVM_LOG_ERROR("failed connect on connect notification");
      } else {
        connected = true;
        // A connection still recorded is replaced (and closed once no worker holds it), and the port is
        // registered on the new one as well: requests only ever arrive on a connection that has it.
        SetConnection(std::move(fresh));
        if (MachPortRegister() != KERN_SUCCESS) QVM_LOG_ERROR("Failed to set mach port on connect notification");
      }
    }
    IOObjectRelease(service);
  }
}

void TerminateCallback(void*, io_iterator_t iterator) {
  QVM_LOG_DEBUG("TerminateCallback");
  DrainIterator(iterator);
  SetConnection(nullptr);
}

void callback(mach_port_t, void* message, long size, void*) {
  if (size < static_cast<long>(UserProto::kMachHeaderSize)) {
    QVM_LOG_INFO("not enough data");
    return;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(message);
  const auto received = static_cast<unsigned long>(size) - UserProto::kMachHeaderSize;
  const std::uint8_t* request = bytes + UserProto::kMachHeaderSize;
  QVM_LOG_DEBUG("Received [%lu] data:\n%+#H", received, static_cast<const void*>(request), static_cast<int>(received));
  if (received < sizeof(_USERPROTO_COMMON)) return;
  const auto header = UserProto::ReadHeader(std::span(request, received));
  if (header->length > received) {
    QVM_LOG_ERROR("Bad header size: %d > %lu", header->length, received);
    return;
  }
  if (auto name = UserProto::ProxyCmdName(header->command)) {
    QVM_LOG_DEBUG("==== %s (%x) (UP) ==== ", *name, header->command);
  } else {
    QVM_LOG_DEBUG("==== UNKNOWN ==== ");
  }
  std::int32_t token;
  std::memcpy(&token, bytes + UserProto::kTokenOffset, sizeof token);
  HandleAsync(static_cast<std::int64_t>(token), reinterpret_cast<const _USERPROTO_COMMON*>(request));
}

void HandleAsync(std::int64_t token, const _USERPROTO_COMMON* request) {
  std::uint32_t length;
  std::memcpy(&length, reinterpret_cast<const std::uint8_t*>(request) + offsetof(_USERPROTO_COMMON, length),
              sizeof length);
  const auto queue = Platform::Dispatch::GlobalQueue();
  // A length field that does not even cover the header is refused before anything is copied. The
  // command class is checked first, as for every request: one of another protocol gets no answer. A
  // length of 0 or 1 does not cover the command and is answered as malformed.
  if (length < sizeof(_USERPROTO_COMMON)) {
    std::uint16_t command;
    std::memcpy(&command, request, sizeof command);
    if (length >= sizeof command && (command & 0xFF00) != UserProto::kCommandClass) {
      queue->Async([command] { QVM_LOG_ERROR("Invalid command type: %x", command); });
      return;
    }
    queue->Async([token] { SendResponse(token, UserProto::kStatusDataError, nullptr); });
    return;
  }
  std::unique_ptr<std::uint8_t[]> copy(new (std::nothrow) std::uint8_t[length]);
  if (!copy) {
    QVM_LOG_ERROR("Failed to allocate memory");
    return;
  }
  std::memcpy(copy.get(), request, length);
  queue->Async([token, copy = std::shared_ptr<std::uint8_t[]>(std::move(copy)), length] {
    handleCallProtocol(token, reinterpret_cast<const _USERPROTO_COMMON*>(copy.get()), length);
  });
}

void handleCallProtocol(std::int64_t token, const _USERPROTO_COMMON* request, std::uint32_t length) {
  if ((request->command & 0xFF00) != UserProto::kCommandClass) {
    QVM_LOG_ERROR("Invalid command type: %x", request->command);
    return;
  }
  try {
    handleUserCallProtocol(token, request, length);
  } catch (const std::bad_alloc&) {
    QVM_LOG_ERROR("Memory allocation error");
  }
}

void handleUserCallProtocol(std::int64_t token, const _USERPROTO_COMMON* request, std::uint32_t length) {
  // Text fields and counts are checked here too, so no handler reads past the request.
  bool withRequest = false;
  const NTSTATUS valid =
      UserProto::ValidateRequest(std::span(reinterpret_cast<const std::uint8_t*>(request), length), &withRequest);
  if (valid != STATUS_SUCCESS) {
    SendResponse(token, valid, withRequest ? request : nullptr);
    return;
  }
  if (HasHandlerSlot(request->command)) {
    if (RequestHandler handler = State().handlers[HandlerIndex(request->command)].load()) {
      handler(token, request);
      return;
    }
  } else if (auto text = UserProto::RetiredRequestText(request->command)) {
    QVM_LOG_ERROR("%s", *text);
    SendResponse(token, UserProto::kStatusNotImplemented, request);
    return;
  }
  QVM_LOG_ERROR("Unsupported command %x", request->command);
  SendResponse(token, UserProto::kStatusNotImplemented, request);
}

void SendResponse(std::int64_t token, NTSTATUS status, const _USERPROTO_COMMON* request) {
  const CmdReturn reply = UserProto::MakeCmdReturn(status, request);
  if (Upcall(token, &reply, sizeof reply) != kUpcallSent) QVM_LOG_ERROR("Write error responding to kernel");
}

int Upcall(std::int64_t token, const void* reply, std::size_t length) {
  if (reply == nullptr) {
    QVM_LOG_ERROR("Upcall without a reply");
    return kUpcallFailed;
  }
  const SensorConnectionRef connection = CurrentConnection();  // held until the call returns
  if (!connection) {
    Platform::UnifiedLog::Log::Default()->Write(Platform::UnifiedLog::Type::Default, "Not connected");
    return kUpcallNotConnected;
  }
  const std::uint64_t scalar = static_cast<std::uint64_t>(token);
  std::uint64_t output = 0;
  std::uint32_t outputCount = 1;
  const kern_return_t result = IOConnectCallMethod(connection->handle(), kReplySelector, &scalar, 1, reply, length,
                                                   &output, &outputCount, nullptr, nullptr);
  if (result != KERN_SUCCESS) {
    QVM_LOG_ERROR("upcall failed with status=%llx: %k", static_cast<unsigned long long>(output), result);
    return kUpcallFailed;
  }
  if (output != 0) QVM_LOG_DEBUG("Upcall returned status %llx", static_cast<unsigned long long>(output));
  return kUpcallSent;
}

void ShutdownChannel() {
  ChannelState& state = State();
  while (!state.ports.empty()) RemovePort(state.ports.back().port);
  if (state.notifySource != 0) Loop().RemoveFd(std::exchange(state.notifySource, 0));
  if (state.notifyPort != nullptr) IONotificationPortDestroy(std::exchange(state.notifyPort, nullptr));
  state.matchedIterator = MACH_PORT_NULL;
  state.terminatedIterator = MACH_PORT_NULL;
  SetConnection(nullptr);
}
