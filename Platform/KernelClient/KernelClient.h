#pragma once
// The kernel's user-client interface, under the names the daemons call it by: service lookup and
// opening, struct-method calls, shared-memory mappings, notification ports and Mach-style receives.
// Handles are 32-bit names in a process-wide table; every call answers a kern_return_t.
//
// Linux mechanism: a published service is a SOCK_SEQPACKET socket under the root
// (/var/run/qvkernel/<name>); a call is one framed request and one framed reply on the connection's
// socket; a mapping's memory is a memfd passed with SCM_RIGHTS and mapped shared; a port is a
// SOCK_SEQPACKET socket pair whose sending end is handed to the kernel side with SCM_RIGHTS.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "NtCompat/KernReturn.h"
#include "Platform/KernelClient/DataQueue.h"

using mach_port_t = std::uint32_t;
using mach_port_name_t = mach_port_t;
using io_object_t = mach_port_t;
using io_service_t = io_object_t;
using io_connect_t = io_object_t;
using task_port_t = mach_port_t;
using mach_vm_address_t = std::uint64_t;
using mach_vm_size_t = std::uint64_t;
using IOOptionBits = std::uint32_t;
using mach_msg_option_t = std::int32_t;
using mach_msg_size_t = std::uint32_t;
using mach_msg_timeout_t = std::uint32_t;
using mach_msg_id_t = std::int32_t;

constexpr mach_port_t MACH_PORT_NULL = 0;
constexpr mach_port_t kIOMainPortDefault = 0;
constexpr IOOptionBits kIOMapAnywhere = 1;

constexpr mach_msg_option_t MACH_SEND_MSG = 0x1;
constexpr mach_msg_option_t MACH_RCV_MSG = 0x2;
constexpr mach_msg_option_t MACH_RCV_TIMEOUT = 0x100;
constexpr mach_msg_timeout_t MACH_MSG_TIMEOUT_NONE = 0;

struct mach_msg_header_t {
  std::uint32_t msgh_bits;
  mach_msg_size_t msgh_size;
  mach_port_t msgh_remote_port;
  mach_port_t msgh_local_port;
  mach_port_name_t msgh_voucher_port;
  mach_msg_id_t msgh_id;
};
static_assert(sizeof(mach_msg_header_t) == 24);

struct mach_msg_trailer_t {
  std::uint32_t msgh_trailer_type;
  mach_msg_size_t msgh_trailer_size;
};
static_assert(sizeof(mach_msg_trailer_t) == 8);

// The own task; only used to fill the task arguments of the calls below.
mach_port_t mach_task_self();

// A matching request by class name (the service's published name).
struct IOMatching {
  std::string name;
};
IOMatching IOServiceMatching(const char* name);

// The first published service of that name, or MACH_PORT_NULL. Consumes nothing (the matching is a value).
io_service_t IOServiceGetMatchingService(mach_port_t mainPort, const IOMatching& matching);
// Releases a name; an iterator's release also releases the services it still holds.
kern_return_t IOObjectRelease(io_object_t object);

// Opens a user-client connection; kIOReturnNotFound when the service is no longer published.
kern_return_t IOServiceOpen(io_service_t service, task_port_t owningTask, std::uint32_t type, io_connect_t* connect);
kern_return_t IOServiceClose(io_connect_t connect);
// Ends the exchange in flight on a connection at once (it answers MACH_RCV_PORT_DIED) and fails every
// later one, for a process that will not wait on its kernel side any more; the name stays to be closed.
kern_return_t IOConnectCancelCalls(io_connect_t connect);
// Ends an open of `service` under way at once and fails every later one (kIOReturnAborted), for a
// process that will not wait on its kernel side any more. A connect the kernel side's full backlog holds
// still waits out its time-out.
kern_return_t IOServiceCancelOpen(io_service_t service);

// Struct-method call: `outputStructCnt` holds the capacity on entry and the count the kernel wrote on
// return. A connection whose kernel side went away answers MACH_SEND_INVALID_DEST (request not
// delivered) or MACH_RCV_PORT_DIED (no reply came).
kern_return_t IOConnectCallStructMethod(io_connect_t connect, std::uint32_t selector, const void* inputStruct,
                                        std::size_t inputStructCnt, void* outputStruct, std::size_t* outputStructCnt);
kern_return_t IOConnectCallMethod(io_connect_t connect, std::uint32_t selector, const std::uint64_t* input,
                                  std::uint32_t inputCnt, const void* inputStruct, std::size_t inputStructCnt,
                                  std::uint64_t* output, std::uint32_t* outputCnt, void* outputStruct,
                                  std::size_t* outputStructCnt);

// Maps the kernel memory of `memoryType` shared into this process.
kern_return_t IOConnectMapMemory64(io_connect_t connect, std::uint32_t memoryType, task_port_t intoTask,
                                   mach_vm_address_t* atAddress, mach_vm_size_t* ofSize, IOOptionBits options);
kern_return_t IOConnectUnmapMemory64(io_connect_t connect, std::uint32_t memoryType, task_port_t fromTask,
                                     mach_vm_address_t atAddress);

// Receive ports. A message sent to a port by the kernel side is received with mach_msg.
kern_return_t IOCreateReceivePort(std::uint32_t msgType, mach_port_t* recvPort);
mach_port_t IODataQueueAllocateNotificationPort();
// Hands the port's sending side to the kernel for notifications of `type` (MACH_PORT_NULL clears it).
kern_return_t IOConnectSetNotificationPort(io_connect_t connect, std::uint32_t type, mach_port_t port,
                                           std::uintptr_t reference);
// Releases a port or object name; a receive blocked on the port returns MACH_RCV_INVALID_NAME.
kern_return_t mach_port_deallocate(task_port_t task, mach_port_name_t name);

// Receives one message (MACH_RCV_MSG, optionally MACH_RCV_TIMEOUT with `timeout` in milliseconds).
// The message is followed by an 8-byte trailer, so `rcvSize` must cover both. Results: success,
// MACH_RCV_TIMED_OUT, MACH_RCV_TOO_LARGE (message dropped), MACH_RCV_INVALID_NAME (no such port, or
// deallocated while waiting), MACH_RCV_PORT_DIED (the kernel side dropped its sending end).
kern_return_t mach_msg(mach_msg_header_t* msg, mach_msg_option_t option, mach_msg_size_t sendSize,
                       mach_msg_size_t rcvSize, mach_port_name_t rcvName, mach_msg_timeout_t timeout,
                       mach_port_name_t notify);

// Service matched / terminated notifications. A notification port is a pollable descriptor; each
// IONotificationPortDispatch call reads what happened and calls the registered callbacks on the calling
// thread with an iterator of the services concerned (drained with IOIteratorNext).
using io_iterator_t = io_object_t;
struct IONotificationPort;
using IONotificationPortRef = IONotificationPort*;
using IOServiceMatchingCallback = void (*)(void* refCon, io_iterator_t iterator);
inline constexpr const char* kIOFirstMatchNotification = "IOServiceFirstMatch";
inline constexpr const char* kIOTerminatedNotification = "IOServiceTerminate";

IONotificationPortRef IONotificationPortCreate(mach_port_t mainPort);
// Releases the port with every iterator registered on it (and the services they still hold).
void IONotificationPortDestroy(IONotificationPortRef notify);
int IONotificationPortGetFileDescriptor(IONotificationPortRef notify);
// Handles every pending change without blocking.
void IONotificationPortDispatch(IONotificationPortRef notify);
// Registers a callback; the returned iterator already holds the services published now (first-match).
kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef notify, const char* notificationType,
                                               const IOMatching& matching, IOServiceMatchingCallback callback,
                                               void* refCon, io_iterator_t* notification);
io_object_t IOIteratorNext(io_iterator_t iterator);
// The name a service handle was matched by ("" for an unknown handle).
std::string IOServiceName(io_service_t service);

namespace Platform::KernelClient {

// Folder under the root where services are published.
std::string ServiceDirectory();
// Socket path of a published service.
std::string ServicePath(const std::string& name);

// The descriptor on which a receive port becomes readable when a message waits (or when the kernel side
// dropped it), for a run-loop source; -1 for an unknown name. It stays owned by the port.
int PortReceiveDescriptor(mach_port_t port);

// What this process holds now: names (services, connections, ports, iterators) and shared mappings. For
// tests and diagnostics that check that a long run of reconnections leaves nothing behind.
std::size_t LiveNameCount();
std::size_t LiveMappingCount();

}  // namespace Platform::KernelClient

// The same calls under their shorter names.
inline kern_return_t IOConnectMapMemory(io_connect_t connect, std::uint32_t memoryType, task_port_t intoTask,
                                        mach_vm_address_t* atAddress, mach_vm_size_t* ofSize, IOOptionBits options) {
  return IOConnectMapMemory64(connect, memoryType, intoTask, atAddress, ofSize, options);
}
inline kern_return_t IOConnectUnmapMemory(io_connect_t connect, std::uint32_t memoryType, task_port_t fromTask,
                                          mach_vm_address_t atAddress) {
  return IOConnectUnmapMemory64(connect, memoryType, fromTask, atAddress);
}
