#pragma once
// Reports crashes of the product's own programs and kernel panics: each time the user-mode
// configuration has been loaded it lists the reports written since the previous look (through the
// crash-report parser), throws one crash notification per report of the product whose compressed data
// fits a cloud message, and stores the time of this look. Hosted on the bus by
// SwiftComponent::EventReceiver (class 0x04000402); runs on the bus thread that delivers the event.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "CoreUtils/QVMCrashInfo.h"
#include "Source/Actors/Diagnostics/DiagnosticsManager.h"
#include "Source/Events/ObjectLayer/QVFComponent.h"

class DiagnosticsActor : public QVFComponent, public QVFEventReceiverProtocol {
  struct Key {};

 public:
  // Compressed reports of this size or more do not fit a cloud message.
  static constexpr std::size_t kMaximumCrashLogDataSize = 0xFFD8;
  // Lists the reports modified later than a whole second since 1970 (user-space crashes included).
  using CrashLister = std::function<std::vector<QVMCrashInfo>(std::uint64_t since)>;

  DiagnosticsActor(Key, void* context, std::shared_ptr<DiagnosticsManager> manager, CrashLister lister)
      : QVFComponent(context), manager_(std::move(manager)), lister_(std::move(lister)) {}
  // On the process's simple store and the crash-report parser.
  static std::shared_ptr<DiagnosticsActor> initWithContext(void* context);
  static std::shared_ptr<DiagnosticsActor> initWithManager(void* context, std::shared_ptr<DiagnosticsManager> manager,
                                                           CrashLister lister);

  void processEvent(const std::shared_ptr<QVEvent>& event, const std::shared_ptr<QVFEventBus>& bus,
                    std::uint32_t parameter) override;
  void handleUserModeConfigurationLoaded(const std::shared_ptr<QVFEventBus>& bus);

  const std::shared_ptr<DiagnosticsManager>& manager() const { return manager_; }

 private:
  std::shared_ptr<DiagnosticsManager> manager_;
  CrashLister lister_;
};
