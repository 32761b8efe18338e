#pragma once
// The kernel request channel: the connection to the kernel extension's user client
// "SensorUserService", the port on which its requests arrive, the checks every request goes through,
// the hand-over of each request to a worker on the global concurrent queue, and the way back into the
// kernel (method 0 of the user client).
//
// The channel's set-up and its notification and request callbacks run on one run loop (the main run
// loop unless a test gives another), so the recorded connection changes on that thread only. Workers
// read it when they reply; it is reference-counted, so a worker replying while the user client goes
// away still holds an open handle and never a closed or reused one.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "NtCompat/KernReturn.h"
#include "NtCompat/Status.h"
#include "Platform/KernelClient/KernelClient.h"
#include "Source/SSLDaemon/Protocol/UserProto.h"

namespace Platform {
class RunLoop;
}

// The service class of the user client.
inline constexpr const char* kSensorUserServiceName = "SensorUserService";

// An open connection to the user client; closed when the last holder lets it go.
class SensorConnection {
 public:
  explicit SensorConnection(io_connect_t handle) : handle_(handle) {}
  ~SensorConnection();
  SensorConnection(const SensorConnection&) = delete;
  SensorConnection& operator=(const SensorConnection&) = delete;
  io_connect_t handle() const { return handle_; }

 private:
  io_connect_t handle_;
};
using SensorConnectionRef = std::shared_ptr<SensorConnection>;

// Receives one request message: the port, the message (Mach header then request), its size in bytes
// and a context that is not read.
using RequestCallback = void (*)(mach_port_t port, void* message, long size, void* info);
// Handles one validated request on a worker and answers it itself.
using RequestHandler = void (*)(std::int64_t token, const _USERPROTO_COMMON* request);

// g_Connection: the recorded connection (none when not connected).
SensorConnectionRef CurrentConnection();

// Sets everything up: notifications for the service coming and going, the connection and the request
// port. 0 on success, else the failing step's code. Runs on the channel's run loop thread (or before
// that loop runs).
kern_return_t ConnectAndRegister(RequestCallback callback);
// Opens the user client into `*connection`: 0, kIOReturnNotFound (0xE00002F0) when no service exists, or
// -1 for any other failure.
kern_return_t Connect(SensorConnectionRef* connection);
// Creates a request port and hands it to the kernel on the recorded connection: 0, 0xFFFFFFFF when the
// port cannot be made, else the kernel's return code.
kern_return_t MachPortRegister();
// Notification handlers for the service being matched and terminated.
void ConnectCallback(void* refCon, io_iterator_t iterator);
void TerminateCallback(void* refCon, io_iterator_t iterator);

// The request port's callback: checks the message and hands the request to a worker.
void callback(mach_port_t port, void* message, long size, void* info);
// Copies the request (exactly its length field) and runs it on the global concurrent queue.
void HandleAsync(std::int64_t token, const _USERPROTO_COMMON* request);
// Checks the command class and catches memory exhaustion while the request is handled.
void handleCallProtocol(std::int64_t token, const _USERPROTO_COMMON* request, std::uint32_t length);
// Validates the header and the request's fields and dispatches to the handler of the command.
void handleUserCallProtocol(std::int64_t token, const _USERPROTO_COMMON* request, std::uint32_t length);
// Sends a CmdReturn for `request` (or the one without a request when it is null).
void SendResponse(std::int64_t token, NTSTATUS status, const _USERPROTO_COMMON* request);

enum UpcallResult : int { kUpcallSent = 0, kUpcallFailed = 1, kUpcallNotConnected = 2 };
// Sends a reply of `length` bytes into the kernel with the request's token.
int Upcall(std::int64_t token, const void* reply, std::size_t length);

// Installs the handler of a request code that has one (0xDD01, 0xDD02, 0xDD04, 0xDD06, 0xDD08, 0xDD0E,
// 0xDD1E, 0xDD1F, 0xDD25); null removes it, and a code without a handler is answered as unsupported.
// False for any other code.
bool SetRequestHandler(std::uint16_t command, RequestHandler handler);

// The run loop the channel's callbacks run on (the main run loop by default). Set before
// ConnectAndRegister.
void SetChannelRunLoop(Platform::RunLoop* loop);
// Withdraws every source, port and notification of the channel and forgets the connection (process
// end, tests). Runs on the channel's run loop thread, or while that loop does not run.
void ShutdownChannel();
