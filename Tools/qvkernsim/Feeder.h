#pragma once
// Synthetic traffic of the kernel side: telemetry bound for the cloud (entries of queue 4: a
// little-endian u32 event type, then 64 bytes) and packaged bus events (entries of queue 2,
// taken in turn from sample files). A full queue is waited on, never dropped from.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/KernelSim/MorvekAgent.h"

namespace KernSim {

class Feeder {
 public:
  // `total` events, alternating telemetry of `telemetryType` and bus events (bus events only when
  // samples were loaded).
  Feeder(std::shared_ptr<Platform::KernelSim::MorvekAgent> agent, std::uint64_t total, std::uint32_t telemetryType,
         std::vector<std::vector<std::uint8_t>> busSamples);
  // Every packaged-event file of `directory` no larger than the queue entry limit; empty when none.
  static std::vector<std::vector<std::uint8_t>> LoadSamples(const std::string& directory);

  // Puts in as many entries as the queues take now, up to `budget`; false once everything is fed.
  bool Step(std::uint64_t budget);
  std::uint64_t total() const { return total_; }
  std::uint64_t fed() const { return telemetry_ + bus_; }
  std::uint64_t telemetry() const { return telemetry_; }
  std::uint64_t bus() const { return bus_; }

 private:
  std::shared_ptr<Platform::KernelSim::MorvekAgent> agent_;
  std::uint64_t total_;
  std::uint32_t telemetryType_;
  std::vector<std::vector<std::uint8_t>> busSamples_;
  std::uint64_t telemetry_ = 0;
  std::uint64_t bus_ = 0;
};

}  // namespace KernSim
