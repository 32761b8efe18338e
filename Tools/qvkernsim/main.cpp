// qvkernsim: the kernel simulator as a process. Publishes the "MorvekAgent" user client under the root
// (QV_ROOT), reports its event bus ready after a configurable delay, and withdraws the service and
// exits with status 0 on SIGTERM or SIGINT. Optionally it plays the kernel's part of the cloud queue
// pair: telemetry entries into queue 4 at a fixed pace, and the cloud's events taken out of queue 3
// and reported.
//
//   qvkernsim [--ready-delay-ms N] [--queue-size BYTES] [--telemetry-every-ms N] [--telemetry-type T]
//             [--feed N [--bus-samples DIR]]

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "Platform/Clock/Clock.h"
#include "Platform/KernelSim/MorvekAgent.h"
#include "Platform/KernelSim/Simulator.h"
#include "Platform/Root/Root.h"
#include "Platform/RunLoop/RunLoop.h"
#include "Tools/qvkernsim/Feeder.h"

namespace {

constexpr unsigned long kCloudDrainMs = 100;

struct Options {
  unsigned long readyDelayMs = 0;
  unsigned long queueSize = Platform::KernelSim::MorvekAgent::kDefaultQueueSize;
  unsigned long telemetryEveryMs = 0;  // 0: no telemetry
  unsigned long telemetryType = 0x10800001;
  unsigned long feed = 0;
  std::string busSamples;
};

// A decimal number, or a hexadecimal one with 0x.
bool ParseNumber(const char* text, unsigned long& out) {
  char* end = nullptr;
  errno = 0;
  const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  out = std::strtoul(hex ? text + 2 : text, &end, hex ? 16 : 10);
  return errno == 0 && end != (hex ? text + 2 : text) && *end == '\0' && text[0] != '-';
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--bus-samples") {
      if (i + 1 >= argc) return false;
      options.busSamples = argv[++i];
      continue;
    }
    unsigned long* target = arg == "--ready-delay-ms"       ? &options.readyDelayMs
                            : arg == "--queue-size"         ? &options.queueSize
                            : arg == "--telemetry-every-ms" ? &options.telemetryEveryMs
                            : arg == "--telemetry-type"     ? &options.telemetryType
                            : arg == "--feed"               ? &options.feed
                                                            : nullptr;
    if (target == nullptr || i + 1 >= argc || !ParseNumber(argv[++i], *target)) return false;
  }
  return options.telemetryType <= 0xFFFFFFFFul;
}

}  // namespace

int main(int argc, char** argv) {
  Platform::RunLoop::BlockSignals({SIGTERM, SIGINT});
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: qvkernsim [--ready-delay-ms N] [--queue-size BYTES] [--telemetry-every-ms N] "
                 "[--telemetry-type T] [--feed N [--bus-samples DIR]]\n");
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
  std::uint64_t telemetrySent = 0;
  if (options.telemetryEveryMs != 0) {
    const auto every = Platform::TicksFromMilliseconds(options.telemetryEveryMs);
    loop.AddTimer(every, every, [&] {
      const std::string payload = "telemetry " + std::to_string(telemetrySent + 1);
      const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
      if (agent->InjectCloudEvent(static_cast<std::uint32_t>(options.telemetryType), bytes) == kIOReturnSuccess) {
        ++telemetrySent;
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
  // The feed starts once the service is published: every 5 ms as many entries as the queues take (up to
  // 64), a progress line every second, and a last line when everything is fed.
  std::unique_ptr<KernSim::Feeder> feeder;
  if (options.feed != 0) {
    feeder = std::make_unique<KernSim::Feeder>(agent, options.feed, static_cast<std::uint32_t>(options.telemetryType),
                                               KernSim::Feeder::LoadSamples(options.busSamples));
    auto report = [&feeder] {
      std::printf("qvkernsim: fed %llu of %llu events (telemetry %llu, bus %llu)\n",
                  static_cast<unsigned long long>(feeder->fed()), static_cast<unsigned long long>(feeder->total()),
                  static_cast<unsigned long long>(feeder->telemetry()), static_cast<unsigned long long>(feeder->bus()));
      std::fflush(stdout);
    };
    auto feeding = std::make_shared<Platform::RunLoop::SourceId>(0);
    *feeding = loop.AddTimer(Platform::TicksFromMilliseconds(5), Platform::TicksFromMilliseconds(5),
                             [&loop, &feeder, feeding, report] {
                               if (*feeding != 0 && !feeder->Step(64)) {
                                 loop.CancelTimer(*feeding);
                                 *feeding = 0;
                                 report();
                               }
                             });
    loop.AddTimer(Platform::TicksFromSeconds(1), Platform::TicksFromSeconds(1), [feeding, report] {
      if (*feeding != 0) report();
    });
  }
  auto stop = [&](int) { loop.Stop(); };
  loop.OnSignal(SIGTERM, stop);
  loop.OnSignal(SIGINT, stop);
  loop.Run();
  if (feeder) {
    std::printf("qvkernsim: fed %llu of %llu events\n", static_cast<unsigned long long>(feeder->fed()),
                static_cast<unsigned long long>(feeder->total()));
  }
  simulator.reset();  // withdraws the service
  std::printf("qvkernsim: stopped (%llu telemetry entries sent)\n", static_cast<unsigned long long>(telemetrySent));
  return 0;
}
