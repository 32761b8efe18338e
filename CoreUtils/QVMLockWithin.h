#pragma once
// An exclusive advisory lock (flock) taken within a bound. A lock is only as safe to wait for as its
// holders: even a lock only root can open may be held by a root program that hangs, and the thread
// that waits may be one other work waits for (a bus thread, a store's serial queue).

#include <cstdint>

#include "Platform/Clock/Clock.h"

// How long root's writers wait for one another's locks before they give up and report it.
inline constexpr std::uint64_t kQVMLockWait = Platform::TicksFromSeconds(5);

// Takes an exclusive flock on `fd`, trying again in short pauses of the current clock until
// `waitTicks` have passed. 0 once held; EWOULDBLOCK when another holder kept it for the whole bound;
// the errno value of any other failure.
int QVMLockWithin(int fd, std::uint64_t waitTicks = kQVMLockWait);
