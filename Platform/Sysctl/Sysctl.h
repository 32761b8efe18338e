#pragma once
// Stands in for the kernel's sysctl values: a process-wide table of named values (with an optional
// MIB) that tests and the kernel simulator fill, read through calls shaped like sysctl(3) and
// sysctlbyname(3). "kern.bootsessionuuid" is served from Linux's boot id.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::Sysctl {

using Bytes = std::vector<std::uint8_t>;
// Produces the current value; none makes the value absent (ENOENT).
using Provider = std::function<std::optional<Bytes>()>;

// Registers a fixed value under `name` and, when not empty, under `mib`. Replaces an older entry.
void SetValue(std::string name, std::vector<int> mib, Bytes value);
// Registers a value that is computed at every read.
void SetProvider(std::string name, std::vector<int> mib, Provider provider);
void RemoveValue(std::string_view name);

// sysctl(3) semantics: with `oldp` null, `*oldlenp` receives the value's size. Otherwise up to
// `*oldlenp` bytes are copied and `*oldlenp` is set to the number copied; a buffer too small for the
// whole value fails with ENOMEM after the partial copy. Setting values is not supported (EPERM).
// Returns 0, or -1 with errno set (ENOENT for an unknown name or MIB, EINVAL for bad arguments).
int ByName(const char* name, void* oldp, std::size_t* oldlenp, const void* newp = nullptr, std::size_t newlen = 0);
int ByMib(const int* mib, unsigned count, void* oldp, std::size_t* oldlenp, const void* newp = nullptr,
          std::size_t newlen = 0);

// Besides the table, ByMib answers the routing dumps of RouteTables.h from the host's rtnetlink (a table
// entry of the same MIB takes precedence, so tests can give fixed bytes).

// The NUL-terminated text value of "kern.bootsessionuuid", from /proc/sys/kernel/random/boot_id.
inline constexpr const char* kBootSessionUuidName = "kern.bootsessionuuid";

}  // namespace Platform::Sysctl
