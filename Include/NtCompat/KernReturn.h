#pragma once
// Return codes of the kernel interface (IOKit and Mach). A distinct type from NTSTATUS so that the
// two families of codes can never be mixed up silently.

#include <cstdint>

enum class kern_return_t : std::int32_t {};

constexpr kern_return_t KernReturn(std::uint32_t code) { return static_cast<kern_return_t>(code); }
constexpr std::int32_t KernReturnValue(kern_return_t kr) { return static_cast<std::int32_t>(kr); }

constexpr kern_return_t KERN_SUCCESS = KernReturn(0);
constexpr kern_return_t kIOReturnSuccess = KERN_SUCCESS;
constexpr kern_return_t kIOReturnError = KernReturn(0xE00002BC);
constexpr kern_return_t kIOReturnNoSpace = KernReturn(0xE00002DB);
constexpr kern_return_t kIOReturnUnderrun = KernReturn(0xE00002E7);
constexpr kern_return_t kIOReturnOverrun = KernReturn(0xE00002E8);
constexpr kern_return_t kIOReturnNotFound = KernReturn(0xE00002F0);

// Mach message receive results.
constexpr kern_return_t MACH_RCV_TIMED_OUT = KernReturn(0x10004003);
constexpr kern_return_t MACH_RCV_INTERRUPTED = KernReturn(0x10004005);

// Further IOKit returns used by the kernel user-client stand-in.
constexpr kern_return_t kIOReturnNoMemory = KernReturn(0xE00002BD);
constexpr kern_return_t kIOReturnNoResources = KernReturn(0xE00002BE);
constexpr kern_return_t kIOReturnIPCError = KernReturn(0xE00002BF);
constexpr kern_return_t kIOReturnNoDevice = KernReturn(0xE00002C0);
constexpr kern_return_t kIOReturnBadArgument = KernReturn(0xE00002C2);
constexpr kern_return_t kIOReturnUnsupported = KernReturn(0xE00002C7);
constexpr kern_return_t kIOReturnNotOpen = KernReturn(0xE00002CD);
constexpr kern_return_t kIOReturnNotPermitted = KernReturn(0xE00002E2);
constexpr kern_return_t kIOReturnAborted = KernReturn(0xE00002EB);
constexpr kern_return_t kIOReturnNotResponding = KernReturn(0xE00002ED);

// Further Mach codes.
constexpr kern_return_t KERN_INVALID_ARGUMENT = KernReturn(4);
constexpr kern_return_t KERN_FAILURE = KernReturn(5);
constexpr kern_return_t KERN_INVALID_NAME = KernReturn(15);
constexpr kern_return_t MACH_SEND_INVALID_DEST = KernReturn(0x10000003);
constexpr kern_return_t MACH_RCV_INVALID_NAME = KernReturn(0x10004002);
constexpr kern_return_t MACH_RCV_TOO_LARGE = KernReturn(0x10004004);
constexpr kern_return_t MACH_RCV_PORT_DIED = KernReturn(0x10004009);
