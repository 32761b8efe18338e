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
constexpr kern_return_t MACH_RCV_INTERRUPTED = KernReturn(0x10004009);
