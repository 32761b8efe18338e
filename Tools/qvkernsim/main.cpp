// qvkernsim: the kernel simulator as a process. Publishes the "MorvekAgent" user client under the root
// (QV_ROOT), reports its event bus ready after a configurable delay, and withdraws the service and
// exits with status 0 on SIGTERM or SIGINT. Optionally it plays the kernel's part of the cloud queue
// pair (telemetry entries into queue 4 at a fixed pace, the cloud's events taken out of queue 3 and
// reported) and of the bus-bridge pair (packaged events into queue 2, from a file, then synthetic ones,
// at a rate; what the daemon writes into queue 1 recorded in a file).
//
//   qvkernsim [--ready-delay-ms N] [--queue-size BYTES] [--telemetry-every-ms N] [--telemetry-type T]
//             [--telemetry-size BYTES] [--bridge-in FILE [--bridge-repeat TIMES]]
//             [--bridge-generate COUNT [--bridge-event-type TYPE]] [--bridge-rate PER_SECOND]
//             [--bridge-out FILE] [--volume-mount-point PATH]

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Clock/Clock.h"
#include "Platform/KernelSim/BusBridgePeer.h"
#include "Platform/KernelSim/MorvekAgent.h"
#include "Platform/KernelSim/MountTable.h"
#include "Platform/KernelSim/PfService.h"
#include "Platform/KernelSim/Simulator.h"
#include "Platform/Root/Root.h"
#include "Platform/RunLoop/RunLoop.h"
#include "Tools/qvkernsim/SensorServices.h"
#include "Tools/qvkernsim/SyntheticEvents.h"

namespace {

constexpr unsigned long kCloudDrainMs = 100;
// Far beyond any queue the simulator makes; keeps a typing slip from allocating gigabytes per entry.
constexpr unsigned long kLargestTelemetrySize = 16ul << 20;

struct Options {
  unsigned long readyDelayMs = 0;
  unsigned long queueSize = Platform::KernelSim::MorvekAgent::kDefaultQueueSize;
  unsigned long telemetryEveryMs = 0;  // 0: no telemetry
  unsigned long telemetryType = 0x10800001;
  unsigned long telemetrySize = 0;  // 0: the text alone
  std::string bridgeIn;
  bool repeatGiven = false;
  unsigned long repeat = 1;  // how often the file's entries are fed; 0: until stopped
  std::string bridgeOut;
  bool generate = false;
  unsigned long generateCount = 0;  // 0: until stopped
  unsigned long eventType = SyntheticEvents::kDefaultEventType;
  double rate = 0;               // entries per second; 0: as fast as the daemon takes them
  std::string volumeMountPoint;  // empty: no mount table
};

constexpr const char* kUsage =
    "usage: qvkernsim [--ready-delay-ms N] [--queue-size BYTES] [--telemetry-every-ms N] [--telemetry-type T]\n"
    "                 [--telemetry-size BYTES] [--bridge-in FILE [--bridge-repeat TIMES]]\n"
    "                 [--bridge-generate COUNT [--bridge-event-type TYPE]]\n"
    "                 [--bridge-rate PER_SECOND] [--bridge-out FILE] [--volume-mount-point PATH]\n";

// A decimal number, or a hexadecimal one with 0x.
bool ParseNumber(const char* text, unsigned long& out) {
  char* end = nullptr;
  errno = 0;
  const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  out = std::strtoul(hex ? text + 2 : text, &end, hex ? 16 : 10);
  return errno == 0 && end != (hex ? text + 2 : text) && *end == '\0' && text[0] != '-';
}

bool ParseRate(const char* text, double& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text, &end);
  return errno == 0 && end != text && *end == '\0' && out >= 0;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    unsigned long* number = arg == "--ready-delay-ms"       ? &options.readyDelayMs
                            : arg == "--queue-size"         ? &options.queueSize
                            : arg == "--telemetry-every-ms" ? &options.telemetryEveryMs
                            : arg == "--telemetry-type"     ? &options.telemetryType
                            : arg == "--telemetry-size"     ? &options.telemetrySize
                            : arg == "--bridge-repeat"      ? &options.repeat
                            : arg == "--bridge-generate"    ? &options.generateCount
                            : arg == "--bridge-event-type"  ? &options.eventType
                                                            : nullptr;
    bool ok = true;
    if (number != nullptr) {
      ok = ParseNumber(value, *number);
      options.generate = options.generate || arg == "--bridge-generate";
      options.repeatGiven = options.repeatGiven || arg == "--bridge-repeat";
    } else if (arg == "--bridge-in") {
      options.bridgeIn = value;
    } else if (arg == "--bridge-out") {
      options.bridgeOut = value;
    } else if (arg == "--volume-mount-point") {
      options.volumeMountPoint = value;
      ok = options.volumeMountPoint.starts_with('/');
    } else if (arg == "--bridge-rate") {
      ok = ParseRate(value, options.rate);
    } else {
      ok = false;
    }
    if (!ok) return false;
  }
  // Repeating needs a file to repeat; feeding it until stopped would never reach the synthetic events.
  if (options.repeatGiven && (options.bridgeIn.empty() || (options.repeat == 0 && options.generate))) return false;
  return options.telemetryType <= 0xFFFFFFFFul && options.eventType <= 0xFFFFFFFFul &&
         options.telemetrySize <= kLargestTelemetrySize;
}

// One telemetry entry's payload: "telemetry <n>", padded with dots to `size` bytes (cut there when
// the text is longer) unless `size` is 0.
std::string TelemetryPayload(std::uint64_t number, std::size_t size) {
  std::string payload = "telemetry " + std::to_string(number);
  if (size != 0) payload.resize(size, '.');
  return payload;
}

// What feeds queue 2: the entries of the file, then the synthetic events; nullopt when neither is asked for.
std::optional<Platform::KernelSim::BusBridgeFeeder::Source> FeedSource(const Options& options, std::string& error) {
  std::vector<Platform::KernelSim::Entry> entries;
  if (!options.bridgeIn.empty()) {
    auto read = Platform::KernelSim::ReadEntryFile(options.bridgeIn);
    if (!read) {
      error = read.error();
      return std::nullopt;
    }
    entries = std::move(*read);
  }
  const auto type = static_cast<std::uint32_t>(options.eventType);
  if (options.generate && !SyntheticEvents::Make(type, 0)) {
    error = "event type " + std::to_string(type) + " is not in the event schema";
    return std::nullopt;
  }
  if (options.bridgeIn.empty() && !options.generate) return std::nullopt;
  // The file's entries, `repeat` times over (0: for ever); an empty file repeats to nothing.
  const std::uint64_t repeat = entries.empty() ? 1 : options.repeat;
  return [entries = std::move(entries), repeat, generate = options.generate, type,
          count = options.generateCount](std::uint64_t index) -> std::optional<Platform::KernelSim::Entry> {
    if (!entries.empty() && (repeat == 0 || index / entries.size() < repeat)) return entries[index % entries.size()];
    if (!generate) return std::nullopt;
    const std::uint64_t sequence = index - entries.size() * repeat;
    if (count != 0 && sequence >= count) return std::nullopt;
    return SyntheticEvents::Make(type, sequence);
  };
}

}  // namespace

int main(int argc, char** argv) {
  Platform::RunLoop::BlockSignals({SIGTERM, SIGINT, SIGUSR1, SIGUSR2});
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string error;
  auto source = FeedSource(options, error);
  if (!error.empty()) {
    std::fprintf(stderr, "qvkernsim: %s\n", error.c_str());
    return 2;
  }
  std::FILE* out = nullptr;
  if (!options.bridgeOut.empty() && (out = std::fopen(options.bridgeOut.c_str(), "wb")) == nullptr) {
    std::fprintf(stderr, "qvkernsim: %s: %s\n", options.bridgeOut.c_str(), std::strerror(errno));
    return 2;
  }
  // The mount table under the root, published before the services, so it is there when a
  // daemon that found them starts its disk source.
  std::optional<Platform::KernelSim::MountTable> mountTable;
  if (!options.volumeMountPoint.empty()) {
    mountTable.emplace(options.volumeMountPoint);
    if (!mountTable->Publish(false)) {
      std::fprintf(stderr, "qvkernsim: cannot publish the mount table under %s\n", Platform::RootPrefix().c_str());
      return 1;
    }
    std::printf("qvkernsim: published the mount table under %s\n", Platform::RootPrefix().c_str());
  }
  auto simulator = Platform::KernelSim::Simulator::Start();
  if (!simulator) {
    std::fprintf(stderr, "qvkernsim: cannot start the simulator\n");
    return 1;
  }
  auto agent = std::make_shared<Platform::KernelSim::MorvekAgent>();
  for (std::uint32_t type = 0; type < Platform::KernelSim::MorvekAgent::kQueueCount; ++type) {
    if (!agent->SetQueueSize(type, options.queueSize)) {
      std::fprintf(stderr, "qvkernsim: queue size %lu is not usable\n", options.queueSize);
      return 2;
    }
  }
  agent->SetReady(options.readyDelayMs == 0 ? 1 : 0);
  if (!simulator->Publish(Platform::KernelSim::MorvekAgent::kServiceName, agent)) {
    std::fprintf(stderr, "qvkernsim: cannot publish MorvekAgent under %s\n", Platform::RootPrefix().c_str());
    return 1;
  }
  auto sensorServices = SensorServices::Start(*simulator);  // SensorUserService, QvSysctl
  if (!sensorServices) return 1;
  std::printf("qvkernsim: published MorvekAgent under %s\n", Platform::RootPrefix().c_str());
  // The packet-filter device ("/dev/pf"): one filter for both daemons.
  auto packetFilter = std::make_shared<Platform::KernelSim::PfService>();
  if (!simulator->Publish(Platform::PfDevice::kServiceName, packetFilter)) {
    std::fprintf(stderr, "qvkernsim: cannot publish the packet filter under %s\n", Platform::RootPrefix().c_str());
    return 1;
  }
  if (options.readyDelayMs == 0) std::printf("qvkernsim: ready\n");
  std::fflush(stdout);

  Platform::RunLoop& loop = Platform::RunLoop::Main();
  if (options.readyDelayMs != 0) {
    loop.AddTimer(Platform::TicksFromMilliseconds(options.readyDelayMs), 0, [&] {
      agent->SetReady(1);
      std::printf("qvkernsim: ready\n");
      std::printf("qvkernsim: answered not ready %llu times\n",
                  static_cast<unsigned long long>(agent->NotReadyAnswers()));
      std::fflush(stdout);
    });
  }
  std::uint64_t telemetrySent = 0;
  bool telemetryTooLarge = false;
  if (options.telemetryEveryMs != 0) {
    const auto every = Platform::TicksFromMilliseconds(options.telemetryEveryMs);
    loop.AddTimer(every, every, [&] {
      if (telemetryTooLarge) return;
      const std::string payload = TelemetryPayload(telemetrySent + 1, options.telemetrySize);
      const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
      const kern_return_t result = agent->InjectCloudEvent(static_cast<std::uint32_t>(options.telemetryType), bytes);
      if (result == kIOReturnSuccess) {
        ++telemetrySent;
      } else if (result != kIOReturnOverrun) {
        telemetryTooLarge = true;  // can never fit: said once, not every tick
        std::printf("qvkernsim: telemetry entries of %zu bytes do not fit the cloud queue\n", payload.size());
        std::fflush(stdout);
      }
    });
  }
  const auto drainEvery = Platform::TicksFromMilliseconds(kCloudDrainMs);
  loop.AddTimer(drainEvery, drainEvery, [&] {
    for (const auto& event : agent->DrainCloudEvents()) {
      std::printf("qvkernsim: cloud event type 0x%08X, %zu bytes\n", event.eventType, event.payload.size());
    }
    std::fflush(stdout);
  });
  std::unique_ptr<Platform::KernelSim::BusBridgeFeeder> feeder;
  if (source) feeder = std::make_unique<Platform::KernelSim::BusBridgeFeeder>(agent, std::move(*source), options.rate);
  bool writeFailed = false;
  std::uint64_t written = 0;
  std::unique_ptr<Platform::KernelSim::BusBridgeCollector> collector;
  if (out != nullptr) {
    collector =
        std::make_unique<Platform::KernelSim::BusBridgeCollector>(agent, [&](const Platform::KernelSim::Entry& entry) {
          if (!Platform::KernelSim::WriteEntry(out, entry) || std::fflush(out) != 0) writeFailed = true;
          ++written;
        });
  }
  auto stop = [&](int) { loop.Stop(); };
  loop.OnSignal(SIGTERM, stop);
  loop.OnSignal(SIGINT, stop);
  if (mountTable) {
    // SIGUSR1 mounts the volume, SIGUSR2 unmounts it.
    auto mount = [&](int signo) {
      const bool mounted = signo == SIGUSR1;
      if (!mountTable->Publish(mounted)) {
        std::printf("qvkernsim: cannot publish the mount table\n");
      } else {
        std::printf("qvkernsim: volume %s %s\n", mounted ? "mounted at" : "unmounted from",
                    mountTable->volumeMountPoint().c_str());
      }
      std::fflush(stdout);
    };
    loop.OnSignal(SIGUSR1, mount);
    loop.OnSignal(SIGUSR2, mount);
  }
  loop.Run();
  if (feeder) {
    feeder->Stop();
    std::printf("qvkernsim: injected %llu entries into the bus-bridge queue\n",
                static_cast<unsigned long long>(feeder->Injected()));
  }
  if (collector) {
    collector.reset();  // takes what has arrived by now
    std::printf("qvkernsim: wrote %llu entries from the bus-bridge queue to %s\n",
                static_cast<unsigned long long>(written), options.bridgeOut.c_str());
  }
  if (out != nullptr) {
    if (std::fclose(out) != 0) writeFailed = true;
    if (writeFailed) std::fprintf(stderr, "qvkernsim: writing %s failed\n", options.bridgeOut.c_str());
  }
  sensorServices.reset();
  simulator.reset();  // withdraws the service
  std::printf("qvkernsim: stopped (%llu telemetry entries sent)\n", static_cast<unsigned long long>(telemetrySent));
  return 0;
}
