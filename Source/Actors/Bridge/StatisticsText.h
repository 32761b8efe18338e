#pragma once
// The bus bridge's part of the daemon's statistics text: a header line and rows of kernel and
// user-space figures, in fixed-width columns. Beside the bridge's own rows, the deliveries the daemon's
// event buses skipped because their receivers (the bridge among them) were behind: events from the
// kernel that went undelivered.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Source/Core/Statistics/LossCounter.h"

struct BridgeFigures {
  std::uint64_t kernelSent, kernelReceived;
  std::uint64_t sent, received;
  std::uint64_t eventQueueSize;
  // The bridge's own drops, by cause, one row each after the bus's skipped deliveries.
  std::vector<Statistics::LossRow> drops = {};
};

// The text for `figures`, the deliveries skipped by the process's buses, the bridge's drops and then one
// row for each of `losses` (what the daemon's components turned away), or the single failure line when
// the kernel's counters could not be read. Every number is shown whole: a cell wider than its column
// pushes the rest of its line along.
std::string BusBridgeStatisticsText(const std::optional<BridgeFigures>& figures, std::uint64_t skippedDeliveries,
                                    const std::vector<Statistics::LossRow>& losses = {});
// The same with the process's buses' own count and the process's loss counters.
std::string BusBridgeStatisticsText(const std::optional<BridgeFigures>& figures);
