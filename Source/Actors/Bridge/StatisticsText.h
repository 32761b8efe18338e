#pragma once
// The bus bridge's part of the daemon's statistics text: a header line and three rows of kernel and
// user-space figures, in fixed-width columns.

#include <cstdint>
#include <optional>
#include <string>

struct BridgeFigures {
  std::uint64_t kernelSent, kernelReceived;
  std::uint64_t sent, received;
  std::uint64_t eventQueueSize;
};

// The text for `figures`, or the single failure line when the kernel's counters could not be read.
std::string BusBridgeStatisticsText(const std::optional<BridgeFigures>& figures);
