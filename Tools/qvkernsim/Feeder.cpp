#include "Tools/qvkernsim/Feeder.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace KernSim {
namespace {

constexpr std::uint32_t kBusToUserspace = 2;
constexpr std::size_t kMaxEntryBytes = 0x10000;

// 64 bytes: the event's number, then its low byte repeated.
std::vector<std::uint8_t> TelemetryPayload(std::uint64_t index) {
  std::vector<std::uint8_t> payload;
  for (int shift = 0; shift < 64; shift += 8) payload.push_back(static_cast<std::uint8_t>(index >> shift));
  payload.resize(64, static_cast<std::uint8_t>(index));
  return payload;
}

}  // namespace

Feeder::Feeder(std::shared_ptr<Platform::KernelSim::MorvekAgent> agent, std::uint64_t total,
               std::uint32_t telemetryType, std::vector<std::vector<std::uint8_t>> busSamples)
    : agent_(std::move(agent)), total_(total), telemetryType_(telemetryType), busSamples_(std::move(busSamples)) {}

std::vector<std::vector<std::uint8_t>> Feeder::LoadSamples(const std::string& directory) {
  std::vector<std::vector<std::uint8_t>> samples;
  std::error_code error;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!bytes.empty() && bytes.size() <= kMaxEntryBytes) samples.push_back(std::move(bytes));
  }
  return samples;
}

bool Feeder::Step(std::uint64_t budget) {
  bool telemetryFull = false;
  bool busFull = busSamples_.empty();
  while (budget-- > 0 && fed() < total_ && !(telemetryFull && busFull)) {
    const bool busTurn = !busFull && (telemetryFull || bus_ < telemetry_);
    if (busTurn) {
      const auto& sample = busSamples_[bus_ % busSamples_.size()];
      if (agent_->InjectEntry(kBusToUserspace, sample) == kIOReturnSuccess) {
        ++bus_;
      } else {
        busFull = true;
      }
    } else if (agent_->InjectCloudEvent(telemetryType_, TelemetryPayload(telemetry_)) == kIOReturnSuccess) {
      ++telemetry_;
    } else {
      telemetryFull = true;
    }
  }
  return fed() < total_;
}

}  // namespace KernSim
