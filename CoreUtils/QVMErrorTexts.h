#pragma once
// Texts for the status codes the log conversions print. Each answers no text for a code it does not
// know, so that the caller prints its "Unknown" form.

#include <cstdint>
#include <optional>
#include <string>

// The system's text for an errno value, or none when the value has no text.
std::optional<std::string> QVMErrnoText(int value);

// The text of an OS / security status (the platform's OSStatus codes).
std::optional<std::string> QVMOSStatusText(std::int32_t status);

// The text of a kernel return code (Mach, bootstrap and I/O Kit returns).
std::optional<std::string> QVMKernReturnText(std::int32_t kr);
