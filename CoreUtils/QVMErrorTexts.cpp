#include "CoreUtils/QVMErrorTexts.h"

#include <cstring>

namespace {

struct CodeText {
  std::int32_t code;
  const char* text;
};

// OS / security statuses that this system produces or compares against.
constexpr CodeText kOSStatusTexts[] = {
    {0, "No error."},
    {-4, "Function or operation not implemented."},
    {-50, "One or more parameters passed to a function were not valid."},
    {-108, "Failed to allocate memory."},
    {-25291, "No keychain is available."},
    {-25300, "The specified item could not be found."},
    {-67050, "Code failed to satisfy the specified code requirement."},
    {-67061, "The signature of the code is not valid."},
    {-67062, "The code object is not signed."},
};

// Kernel returns: the Mach basics, the message-receive results and the I/O Kit returns in use.
constexpr CodeText kKernReturnTexts[] = {
    {0, "(kern) successful"},
    {1, "(kern) invalid address"},
    {2, "(kern) protection failure"},
    {3, "(kern) no space available"},
    {4, "(kern) invalid argument"},
    {5, "(kern) failure"},
    {6, "(kern) resource shortage"},
    {8, "(kern) no access"},
    {14, "(kern) aborted"},
    {15, "(kern) invalid name"},
    {17, "(kern) invalid right"},
    {37, "(kern) not supported"},
    {static_cast<std::int32_t>(0x10004003), "(ipc/rcv) timed out"},
    {static_cast<std::int32_t>(0x10004005), "(ipc/rcv) interrupted"},
    {static_cast<std::int32_t>(0x10004009), "(ipc/rcv) port died"},
    {static_cast<std::int32_t>(0xE00002BC), "(iokit/common) general error"},
    {static_cast<std::int32_t>(0xE00002BD), "(iokit/common) memory allocation error"},
    {static_cast<std::int32_t>(0xE00002BE), "(iokit/common) resource shortage"},
    {static_cast<std::int32_t>(0xE00002C2), "(iokit/common) invalid argument"},
    {static_cast<std::int32_t>(0xE00002C5), "(iokit/common) exclusive access"},
    {static_cast<std::int32_t>(0xE00002C7), "(iokit/common) unsupported function"},
    {static_cast<std::int32_t>(0xE00002CD), "(iokit/common) device not open"},
    {static_cast<std::int32_t>(0xE00002D5), "(iokit/common) already open"},
    {static_cast<std::int32_t>(0xE00002D6), "(iokit/common) operation timed out"},
    {static_cast<std::int32_t>(0xE00002D8), "(iokit/common) not ready"},
    {static_cast<std::int32_t>(0xE00002DB), "(iokit/common) no space"},
    {static_cast<std::int32_t>(0xE00002E2), "(iokit/common) not permitted"},
    {static_cast<std::int32_t>(0xE00002E7), "(iokit/common) data underrun"},
    {static_cast<std::int32_t>(0xE00002E8), "(iokit/common) data overrun"},
    {static_cast<std::int32_t>(0xE00002F0), "(iokit/common) data was not found"},
};

template <std::size_t N>
std::optional<std::string> Find(const CodeText (&table)[N], std::int32_t code) {
  for (const CodeText& entry : table) {
    if (entry.code == code) return std::string(entry.text);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> QVMErrnoText(int value) {
  // strerrordesc_np answers null for a value without a text and, unlike strerror, touches no shared
  // buffer, so it is safe on any thread.
  const char* text = strerrordesc_np(value);
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> QVMOSStatusText(std::int32_t status) { return Find(kOSStatusTexts, status); }

std::optional<std::string> QVMKernReturnText(std::int32_t kr) { return Find(kKernReturnTexts, kr); }
