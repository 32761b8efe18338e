#pragma once
// Runs another program and waits for it, trying again when it does not end with the expected code.

#include "NtCompat/Status.h"

// Exit code with which a program says it was refused; no further attempt follows it.
constexpr int QV_EXECUTE_ACCESS_DENIED_EXIT_CODE = 27;

// `argv` is null-terminated; argv[0] is the program's path (placed under the system root). Each
// attempt spawns it with the daemon's environment and waits. The expected exit code: success; exit
// code 27: STATUS_ACCESS_DENIED at once; any other end: a pause of one second on the current clock
// and the next attempt. A spawn failure is logged and the next attempt starts at once. All attempts
// used (or `attempts` below 1): STATUS_UNSUCCESSFUL.
NTSTATUS Execute(int attempts, int expected, const char* const* argv);
