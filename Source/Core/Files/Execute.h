#pragma once
// Runs another program and waits for it, trying again when it does not end with the expected code.

#include "NtCompat/Status.h"
#include "Platform/Clock/Clock.h"

#include <cstdint>

// Exit code with which a program says it was refused; no further attempt follows it.
constexpr int QV_EXECUTE_ACCESS_DENIED_EXIT_CODE = 27;

// Time one attempt may run before the program (and its process group) is terminated: SIGTERM, then
// SIGKILL after a grace of 5 seconds. A hanging tool must not block its caller for ever; the short
// tools the daemons run (pfctl, kextstat) end well within it. A run that must never be cut off
// half-way (a package install) passes Platform::kForever instead.
constexpr std::uint64_t QV_EXECUTE_DEFAULT_TIMEOUT = Platform::TicksFromSeconds(300);

// `argv` is null-terminated; argv[0] is the program's path (placed under the system root). Each
// attempt spawns it with the daemon's environment and waits. The expected exit code: success; exit
// code 27: STATUS_ACCESS_DENIED at once; any other end: a pause of one second on the current clock
// and the next attempt. A spawn failure, or a child whose end waitpid cannot give back, is logged and
// the next attempt starts at once. All attempts used (or `attempts` below 1): STATUS_UNSUCCESSFUL.
// An attempt that overruns `timeoutTicks` (on the current clock; Platform::kForever: no limit) is
// logged, its program terminated, and it counts as a run that ended badly.
NTSTATUS Execute(int attempts, int expected, const char* const* argv,
                 std::uint64_t timeoutTicks = QV_EXECUTE_DEFAULT_TIMEOUT);

// Execute with the program started in a session of its own, so that stopping the caller's job (its
// session and process group) does not take the program down with it.
NTSTATUS ExecuteInNewSession(int attempts, int expected, const char* const* argv,
                             std::uint64_t timeoutTicks = QV_EXECUTE_DEFAULT_TIMEOUT);
