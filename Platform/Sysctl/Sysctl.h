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
// Takes a new value written to an entry: 0 when it was accepted, else the errno value of the refusal.
using Writer = std::function<int(std::span<const std::uint8_t>)>;

// Registers a fixed value under `name` and, when not empty, under `mib`. Replaces an older entry.
void SetValue(std::string name, std::vector<int> mib, Bytes value);
// Registers a value that is computed at every read.
void SetProvider(std::string name, std::vector<int> mib, Provider provider);
void RemoveValue(std::string_view name);
// Makes an entry writable: a write hands the new bytes to `writer`. The entry must exist; false when
// it does not.
bool SetWriter(std::string_view name, Writer writer);

// sysctl(3) semantics: with `oldp` null, `*oldlenp` receives the value's size. Otherwise up to
// `*oldlenp` bytes are copied and `*oldlenp` is set to the number copied; a buffer too small for the
// whole value fails with ENOMEM after the partial copy. With `newp` set the entry's writer takes the
// `newlen` new bytes (after the old value was read, when `oldp`/`oldlenp` ask for it); an entry
// without a writer refuses with EPERM, and the writer's errno value is the call's. `oldlenp` may be
// null for a plain write. Returns 0, or -1 with errno set (ENOENT for an unknown name or MIB, EINVAL
// for bad arguments).
int ByName(const char* name, void* oldp, std::size_t* oldlenp, const void* newp = nullptr, std::size_t newlen = 0);
// The same, on this process's table only (the kernel simulator answers other processes with it).
int LocalByName(const char* name, void* oldp, std::size_t* oldlenp, const void* newp = nullptr, std::size_t newlen = 0);
int ByMib(const int* mib, unsigned count, void* oldp, std::size_t* oldlenp, const void* newp = nullptr,
          std::size_t newlen = 0);

// A name this process's table does not hold is asked of the kernel's sysctl service (the user client
// "QvSysctl" that the kernel simulator publishes under the root) when one is published: so a program
// reads and writes the values that a simulator in another process serves.
//
// Besides the table, ByMib answers the routing dumps of RouteTables.h from the host's rtnetlink (a table
// entry of the same MIB takes precedence, so tests can give fixed bytes).

// The NUL-terminated text value of "kern.bootsessionuuid", from /proc/sys/kernel/random/boot_id.
inline constexpr const char* kBootSessionUuidName = "kern.bootsessionuuid";

}  // namespace Platform::Sysctl
