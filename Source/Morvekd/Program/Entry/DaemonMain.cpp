#include "Source/Morvekd/Program/Entry/DaemonMain.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "CoreUtils/Log.h"
#include "CoreUtils/QVMLogging.h"
#include "Platform/Clock/Clock.h"
#include "Platform/RunLoop/RunLoop.h"
#include "Platform/Xpc/Xpc.h"
#include "Source/Actors/Bridge/BusBridge.h"
#include "Source/Communications/CloudCommunication/CloudCommunication.h"
#include "Source/Core/Startup/QVFConfigVM.h"
#include "Source/Morvekd/KernelExtension/KernelExtension.h"
#include "Source/Morvekd/Program/ClassTable/DaemonClassTable.h"
#include "Source/Morvekd/Program/Entry/ConfigurationIdentity.h"
#include "Source/Morvekd/Program/Entry/DaemonLogging.h"
#include "Source/Morvekd/Program/Entry/EarlyTermination.h"
#include "Source/Morvekd/Program/Entry/GroupingTags.h"
#include "Source/Morvekd/Program/Entry/StartupOperations.h"
#include "Source/Morvekd/Service/MorvekServiceDelegate.h"
#include "Source/Morvekd/Service/MorvekServiceProtocol.h"
#include "Source/Morvekd/Service/StatisticsSources.h"

namespace Morvekd {
namespace {

using StartupOperations::kMain;
using StartupOperations::kSetupConfigVM;
using StartupOperations::kStartXPCService;

constexpr std::chrono::milliseconds kReadyPollInterval{2000};
constexpr std::uint32_t kTraceLevel = 2;
// How long the kernel side gets to answer the calls of the stop.
constexpr std::uint64_t kKernelGraceSeconds = 1;

// The process-wide objects, made on first use and kept for the life of the process.
QVFConfigVM& configVM() {
  static auto* const vm = new std::shared_ptr<QVFConfigVM>(QVFConfigVM::init(DaemonClassTable()));
  return **vm;
}
Platform::Xpc::Listener& morvekServiceListener() {
  static auto* const listener = new std::shared_ptr<Platform::Xpc::Listener>(
      Platform::Xpc::Listener::initWithMachServiceName(std::string(kMorvekServiceName)));
  return **listener;
}
MorvekServiceDelegate& morvekServiceDelegate() {
  static auto* const delegate = new std::shared_ptr<MorvekServiceDelegate>(MorvekServiceDelegate::init());
  return **delegate;
}

// Returns once the kernel's event bus is ready, asking every 2 seconds for as long as it takes.
void WaitForKernel(EarlyTermination& early) {
  const std::shared_ptr<KernelExtension>& gateway = KernelExtension::shared();
  for (;;) {
    const KernelExtension::Result<bool> ready = gateway->configVMReady();
    if (!ready) {
      Log::info("Kernel User client not ready yet", kSetupConfigVM);
    } else if (!*ready) {
      Log::info("Kernel event bus not ready yet", kSetupConfigVM);
    } else {
      Log::info("Kernel event bus ready", kSetupConfigVM);
      return;
    }
    early.SleepFor(kReadyPollInterval);
  }
}

void setupConfigVM(EarlyTermination& early) {
  (void)KernelExtension::shared();
  updateGroupingTags();
  WaitForKernel(early);
  if (!configVM().startWithTraceLevel(kTraceLevel)) {
    Log::error("User space event bus failed to start", kSetupConfigVM);
    QVMLogging::flush();
    std::exit(1);
  }
}

// The statistics service reads the process-wide components through these slots.
void PointStatisticsAtTheComponents() {
  StatisticsSources sources;
  sources.cloudCommunication = []() -> std::optional<std::string> {
    const std::shared_ptr<Communications::CloudCommunication> cloud = Communications::CloudCommunication::shared();
    if (!cloud) return std::nullopt;
    return cloud->informationAndStatistics();
  };
  sources.busBridge = []() -> std::optional<std::string> {
    const std::shared_ptr<BusBridge> bridge = busBridge();
    if (!bridge) return std::nullopt;
    return bridge->informationAndStatistics();
  };
  SetStatisticsSources(std::move(sources));
}

void startXPCService() {
  Log::info("Starting the XPC Service", kStartXPCService);
  Platform::Xpc::Listener& listener = morvekServiceListener();
  listener.setDelegate(&morvekServiceDelegate());
  int error = 0;
  if (!listener.resume(&error)) {
    // The platform's listener cannot fail here; the socket can, and the daemon runs on without it.
    Log::error("Could not listen on the XPC service socket: " + std::string(std::strerror(error)), kStartXPCService);
    return;
  }
  Log::info("Started the XPC Service", kStartXPCService);
}

}  // namespace

int RunDaemon() {
  Platform::RunLoop::IgnoreBrokenPipes();  // a client or log reader that went away never kills the daemon
  EarlyTermination early;                  // first: every thread started from here on has SIGTERM blocked
  setupGlobalLogging(LoggingLevelSetting());
  logConfigurationIdentity();
  logSanitizers();
  setupConfigVM(early);

  Platform::RunLoop& loop = Platform::RunLoop::Main();
  early.EndIfPending();  // a SIGTERM during the core's start still ends the process by the signal
  loop.OnSignal(SIGTERM, [&loop](int) { loop.Stop(); });
  PointStatisticsAtTheComponents();
  loop.PerformBlock([] { startXPCService(); });

  Log::debug("Entering run loop.", kMain);
  loop.Run();
  Log::debug("Run loop stopped. Stopping configVM.", kMain);
  // A kernel side that stopped answering holds up no part of the stop for longer than this.
  KernelExtension::shared()->stopWaitingAfter(Platform::TicksFromSeconds(kKernelGraceSeconds));
  configVM().stop();
  // The cloud communication component outlives the bus as the process-wide instance; once the core has
  // stopped it is let go, so its session and TLS context are released before exit.
  Communications::CloudCommunication::clearShared();
  Log::debug("ConfigVM stopped.", kMain);
  Log::info("Shutdown complete.", kMain);
  // The service's connection threads would otherwise still answer calls while the process's static
  // objects are destroyed by exit (a crash under load); closing the listener joins them.
  morvekServiceListener().invalidate();
  // What is still queued for the log is written by the exit, within its bound: a flush here would wait
  // without one for a slow or stuck sink.
  return 0;
}

}  // namespace Morvekd
