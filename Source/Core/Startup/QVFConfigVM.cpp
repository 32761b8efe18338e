#include "Source/Core/Startup/QVFConfigVM.h"

#include <atomic>
#include <new>

#include "Source/Core/Component/ComponentManager.h"
#include "Source/Core/Configuration/ConfigurationManagerClass.h"
#include "Source/Core/Error/ErrorManager.h"
#include "Source/Core/Quarantine/QuarantineStore.h"
#include "Source/Core/Sync/Callbacks.h"
#include "Source/Core/Tracing/Trace.h"

namespace {
// One core per process: a second object may not start the services the first one runs (its stop would
// tear them down under the first).
std::atomic<bool> gCoreClaimed{false};
}  // namespace

QVFConfigVM::Services QVFConfigVM::Services::Default(std::span<const Com::ClassTableRow> classes) {
  return {&InitializeCallbacks,
          &Error::CreateErrorManager,
          &QuarantineInitialize,
          &Com::ComponentManager::CreateComponentManager,
          &HardwareInfo::CreateHardwareInfoManager,
          &ConfigurationManager::Initialize,
          classes};
}

std::shared_ptr<QVFConfigVM> QVFConfigVM::init(std::span<const Com::ClassTableRow> classes) {
  return initWithServices(Services::Default(classes));
}

std::shared_ptr<QVFConfigVM> QVFConfigVM::initWithServices(const Services& services) {
  return std::shared_ptr<QVFConfigVM>(new (std::nothrow) QVFConfigVM(services));
}

QVFConfigVM::QVFConfigVM(const Services& services) : services_(services) {}

QVFConfigVM::~QVFConfigVM() { stop(); }

bool QVFConfigVM::startWithTraceLevel(std::uint32_t traceLevel) {
  if (started_) return false;
  bool expected = false;
  if (!gCoreClaimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
  started_ = true;

  // 1, 2.
  g_TraceLevel.store(traceLevel, std::memory_order_relaxed);
  (void)Com::InitializeGlobalCore();

  // 3. Named callbacks.
  if (!NT_SUCCESS(services_.initializeCallbacks())) return false;
  callbacksInitialized_ = true;

  // 4. Error manager.
  if (!NT_SUCCESS(services_.createErrorManager(&errorManager_))) {
    errorManager_ = nullptr;
    return false;
  }

  // 5. Quarantine store.
  if (!NT_SUCCESS(services_.quarantineInitialize())) return false;
  quarantineInitialized_ = true;

  // 6. Component manager.
  if (!NT_SUCCESS(services_.createComponentManager(errorManager_, services_.classes, &componentManager_, &license_))) {
    componentManager_ = nullptr;
    return false;
  }

  // 7. Hardware-information manager.
  if (!NT_SUCCESS(services_.createHardwareInfoManager(&hardwareInfoManager_))) {
    hardwareInfoManager_ = nullptr;
    return false;
  }

  // 8. Configuration manager: the embedded configuration, running.
  configurationStarted_ = true;
  return NT_SUCCESS(services_.initializeConfigurationManager(errorManager_, componentManager_, license_));
}

void QVFConfigVM::stop() {
  if (!started_) return;
  if (configurationStarted_) ConfigurationManager::Finalize();
  configurationStarted_ = false;
  if (componentManager_ != nullptr) componentManager_->Release();
  componentManager_ = nullptr;
  license_ = nullptr;
  if (quarantineInitialized_) QuarantineFinalize();
  quarantineInitialized_ = false;
  if (errorManager_ != nullptr) Error::CloseErrorManager(errorManager_);
  errorManager_ = nullptr;
  if (hardwareInfoManager_ != nullptr) HardwareInfo::CloseHardwareInfoManager(hardwareInfoManager_);
  hardwareInfoManager_ = nullptr;
  Com::UninitializeGlobalCore();
  if (callbacksInitialized_) DestroyCallbacks();
  callbacksInitialized_ = false;
  started_ = false;
  gCoreClaimed.store(false, std::memory_order_release);
}
