#pragma once
// QVFConfigVM: starts and stops the core of the daemon. Start brings up, in this order, the trace
// level, the global core, the named callbacks, the error manager, the quarantine store, the component
// manager, the hardware-information manager and finally the configuration manager, which loads the
// embedded configuration and makes its event bus current. A failing step leaves the earlier ones in
// place; stop undoes whatever was started, in the reverse order, and is safe after a partial start.

#include <cstdint>
#include <memory>
#include <span>

#include "NtCompat/Status.h"
#include "Source/Core/Component/ClassTable.h"
#include "Source/Core/Component/Interfaces.h"
#include "Source/Core/HardwareInfo/HardwareInfoManager.h"

class QVFConfigVM {
 public:
  // The services the start calls, replaceable so a test can make any step fail or stand in for the
  // daemon's classes. Default(classes): the process's own over the class table the program gives.
  struct Services {
    NTSTATUS (*initializeCallbacks)();
    NTSTATUS (*createErrorManager)(Error::IErrorManager** out);
    NTSTATUS (*quarantineInitialize)();
    NTSTATUS(*createComponentManager)
    (Error::IErrorManager* errors, std::span<const Com::ClassTableRow> classes, Com::IComponentManager** out,
     void** license);
    NTSTATUS (*createHardwareInfoManager)(HardwareInfo::HardwareInfoManager** out);
    NTSTATUS(*initializeConfigurationManager)
    (Error::IErrorManager* errors, Com::IComponentManager* components, void* license);
    // The class table the component manager is created over; it outlives the object.
    std::span<const Com::ClassTableRow> classes;

    static Services Default(std::span<const Com::ClassTableRow> classes);
  };

  // The process's core over the program's class table.
  static std::shared_ptr<QVFConfigVM> init(std::span<const Com::ClassTableRow> classes);
  static std::shared_ptr<QVFConfigVM> initWithServices(const Services& services);

  explicit QVFConfigVM(const Services& services);
  QVFConfigVM(const QVFConfigVM&) = delete;
  QVFConfigVM& operator=(const QVFConfigVM&) = delete;
  // A core still started when the object goes is stopped.
  ~QVFConfigVM();

  // True when the whole core is up. A start while a core of the process is started (fully or partly,
  // by this object or another) is refused with false and changes nothing; stop first.
  bool startWithTraceLevel(std::uint32_t traceLevel);
  // Stops what this object started, in reverse order; nothing when nothing was started.
  void stop();

  void* license() const { return license_; }
  Com::IComponentManager* componentManager() const { return componentManager_; }
  Error::IErrorManager* errorManager() const { return errorManager_; }
  HardwareInfo::HardwareInfoManager* hardwareInfoManager() const { return hardwareInfoManager_; }
  bool callbacksInitialized() const { return callbacksInitialized_; }

 private:
  Services services_;
  void* license_ = nullptr;
  Com::IComponentManager* componentManager_ = nullptr;
  Error::IErrorManager* errorManager_ = nullptr;
  HardwareInfo::HardwareInfoManager* hardwareInfoManager_ = nullptr;
  bool callbacksInitialized_ = false;

  // What stop has to undo beyond the properties.
  bool started_ = false;
  bool quarantineInitialized_ = false;
  bool configurationStarted_ = false;
};
