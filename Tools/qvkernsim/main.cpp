// qvkernsim: the kernel simulator as a process. Publishes the "MorvekAgent" user client under the root
// (QV_ROOT), reports its event bus ready after a configurable delay, and withdraws the service and
// exits with status 0 on SIGTERM or SIGINT. It can feed the bus-bridge queue towards user space with
// packaged events (from a file, or synthetic ones at a rate) and record what the daemon writes into the
// queue towards the kernel.
//
//   qvkernsim [--ready-delay-ms N] [--queue-size BYTES]
//             [--bridge-in FILE | --bridge-generate COUNT [--bridge-event-type TYPE]] [--bridge-rate PER_SECOND]
//             [--bridge-out FILE]

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Clock/Clock.h"
#include "Platform/KernelSim/BusBridgePeer.h"
#include "Platform/KernelSim/MorvekAgent.h"
#include "Platform/KernelSim/Simulator.h"
#include "Platform/Root/Root.h"
#include "Platform/RunLoop/RunLoop.h"
#include "Tools/qvkernsim/SyntheticEvents.h"

namespace {

struct Options {
  unsigned long readyDelayMs = 0;
  unsigned long queueSize = Platform::KernelSim::MorvekAgent::kDefaultQueueSize;
  std::string bridgeIn;
  std::string bridgeOut;
  bool generate = false;
  unsigned long generateCount = 0;  // 0: until stopped
  unsigned long eventType = SyntheticEvents::kDefaultEventType;
  double rate = 0;  // entries per second; 0: as fast as the daemon takes them
};

constexpr const char* kUsage =
    "usage: qvkernsim [--ready-delay-ms N] [--queue-size BYTES]\n"
    "                 [--bridge-in FILE | --bridge-generate COUNT [--bridge-event-type TYPE]]\n"
    "                 [--bridge-rate PER_SECOND] [--bridge-out FILE]\n";

bool ParseNumber(const char* text, unsigned long& out, int base = 10) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoul(text, &end, base);
  return errno == 0 && end != text && *end == '\0' && text[0] != '-';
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
    bool ok = true;
    if (arg == "--ready-delay-ms") {
      ok = ParseNumber(value, options.readyDelayMs);
    } else if (arg == "--queue-size") {
      ok = ParseNumber(value, options.queueSize);
    } else if (arg == "--bridge-in") {
      options.bridgeIn = value;
    } else if (arg == "--bridge-out") {
      options.bridgeOut = value;
    } else if (arg == "--bridge-generate") {
      options.generate = true;
      ok = ParseNumber(value, options.generateCount);
    } else if (arg == "--bridge-event-type") {
      ok = ParseNumber(value, options.eventType, 0) && options.eventType <= 0xFFFFFFFFul;
    } else if (arg == "--bridge-rate") {
      ok = ParseRate(value, options.rate);
    } else {
      ok = false;
    }
    if (!ok) return false;
  }
  return !(options.generate && !options.bridgeIn.empty());
}

// What feeds queue 2: the entries of the file, or synthetic events; nullopt when neither is asked for.
std::optional<Platform::KernelSim::BusBridgeFeeder::Source> FeedSource(const Options& options, std::string& error) {
  if (!options.bridgeIn.empty()) {
    auto entries = Platform::KernelSim::ReadEntryFile(options.bridgeIn);
    if (!entries) {
      error = entries.error();
      return std::nullopt;
    }
    return [entries = std::move(*entries)](std::uint64_t index) -> std::optional<Platform::KernelSim::Entry> {
      if (index >= entries.size()) return std::nullopt;
      return entries[index];
    };
  }
  if (options.generate) {
    const auto type = static_cast<std::uint32_t>(options.eventType);
    if (!SyntheticEvents::Make(type, 0)) {
      error = "event type " + std::to_string(type) + " is not in the event schema";
      return std::nullopt;
    }
    return [type, count = options.generateCount](std::uint64_t index) -> std::optional<Platform::KernelSim::Entry> {
      if (count != 0 && index >= count) return std::nullopt;
      return SyntheticEvents::Make(type, index);
    };
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Platform::RunLoop::BlockSignals({SIGTERM, SIGINT});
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
  std::printf("qvkernsim: published MorvekAgent under %s\n", Platform::RootPrefix().c_str());
  if (options.readyDelayMs == 0) std::printf("qvkernsim: ready\n");
  std::fflush(stdout);

  Platform::RunLoop& loop = Platform::RunLoop::Main();
  if (options.readyDelayMs != 0) {
    loop.AddTimer(Platform::TicksFromMilliseconds(options.readyDelayMs), 0, [&] {
      agent->SetReady(1);
      std::printf("qvkernsim: ready\n");
      std::fflush(stdout);
    });
  }
  std::unique_ptr<Platform::KernelSim::BusBridgeFeeder> feeder;
  if (source) feeder = std::make_unique<Platform::KernelSim::BusBridgeFeeder>(agent, std::move(*source), options.rate);
  bool writeFailed = false;
  std::uint64_t written = 0;
  std::unique_ptr<Platform::KernelSim::BusBridgeCollector> collector;
  if (out != nullptr) {
    collector = std::make_unique<Platform::KernelSim::BusBridgeCollector>(agent, [&](const Platform::KernelSim::Entry& entry) {
      if (!Platform::KernelSim::WriteEntry(out, entry) || std::fflush(out) != 0) writeFailed = true;
      ++written;
    });
  }
  auto stop = [&](int) { loop.Stop(); };
  loop.OnSignal(SIGTERM, stop);
  loop.OnSignal(SIGINT, stop);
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
  simulator.reset();  // withdraws the service
  std::printf("qvkernsim: stopped\n");
  return 0;
}
