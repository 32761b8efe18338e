#pragma once
// The process's one component manager: modules and their classes, configuration contexts, and the
// creation of components by class id.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "NtCompat/Status.h"
#include "Source/Core/Component/ClassTable.h"
#include "Source/Core/Component/ComponentBase.h"
#include "Source/Core/Component/Interfaces.h"

// A component configuration: the validated, relocated configuration blob whose root record lists the
// modules and their classes.
struct _COMPONENT_CONFIGURATION_EX {
  const std::uint8_t* blob;
  std::uint64_t size;
};

namespace Com {

// The daemon's own module, named after its service.
inline constexpr std::string_view kDaemonModuleName = "morvekd";

inline constexpr std::uint32_t kModuleLoaded = 0x01;
inline constexpr std::uint32_t kModuleBound = 0x02;
inline constexpr std::uint32_t kModuleFailed = 0x10;

using ModuleCreateClassInstanceRoutine = NTSTATUS (*)(void* context, std::uint32_t index, std::uint32_t iid,
                                                      void** out);
using ModuleCanUnloadNowRoutine = bool (*)();

struct ModuleRecord {
  std::string name;
  std::uint32_t flags = 0;
  std::uint32_t references = 0;
  ModuleCanUnloadNowRoutine canUnloadNow = nullptr;
  ModuleCreateClassInstanceRoutine createClassInstance = nullptr;
  std::vector<std::uint32_t> classIds;
};

// ASCII-only case-insensitive order of module names.
struct ModuleNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

class ComponentManager final : public IComponentManager, public virtual CoreComponent {
 public:
  // Creates the process's manager over the class table it is given, which is the daemon module's list of
  // classes and must outlive the manager (the daemon passes its program's table; tests their own). A
  // second manager while one is published: STATUS_ADDRESS_ALREADY_EXISTS, the first one staying
  // published. `capability` receives the pointer that entitles its holder to create private classes.
  static NTSTATUS CreateComponentManager(Error::IErrorManager* errors, std::span<const ClassTableRow> classes,
                                         IComponentManager** out, void** capability);

  // The published manager, or null.
  static ComponentManager* Published();

  // The event bus of the configuration whose context is `context` (null: the current configuration),
  // queried for `iid`: the configuration manager's answer (STATUS_QV_NO_EVENT_BUS when there is none).
  static NTSTATUS GetEventBusByContext(void* context, std::uint32_t iid, void** out);

  std::uint32_t AddRef() override { return AddRefImpl(); }
  std::uint32_t Release() override { return ReleaseImpl(); }
  std::uint32_t GetRefCountUnsafe() override { return RefCountImpl(); }
  void* GetConfigurationContext() override { return ContextImpl(); }
  NTSTATUS QueryInterface(std::uint32_t iid, void** out) override;

  NTSTATUS InitializeComponents(const _COMPONENT_CONFIGURATION_EX* configuration, void** context) override;
  NTSTATUS UninitializeComponents(void* context) override;
  NTSTATUS CreateInstanceWithLicense(void* capability, void* context, std::uint32_t classId, std::uint32_t iid,
                                     void** out) override;

  std::span<const ClassTableRow> Classes() const { return classes_; }
  Error::IErrorManager* ErrorManager() const { return errors_; }
  // References counted on a module of the table; -1 when it is not in the table.
  std::int64_t ModuleReferences(std::string_view name);

 private:
  struct ContextClass {
    std::uint32_t index;
    ModuleRecord* module;
  };
  struct Context {
    const _COMPONENT_CONFIGURATION_EX* configuration = nullptr;
    std::map<std::uint32_t, ContextClass> classes;
    std::vector<ModuleRecord*> modules;  // one entry per reference the context holds
  };

  ComponentManager(Error::IErrorManager* errors, std::span<const ClassTableRow> classes);
  ~ComponentManager() override;

  NTSTATUS AddModuleEntry(Context& context, const _COMPONENT_CONFIGURATION_EX& configuration, std::uint32_t moduleCount,
                          std::uint32_t index);
  void ReleaseModuleLocked(ModuleRecord* module);
  void FreeContextLocked(Context* context);

  Error::IErrorManager* errors_;
  std::span<const ClassTableRow> classes_;
  std::recursive_mutex lock_;
  std::map<std::string, std::unique_ptr<ModuleRecord>, ModuleNameLess> modules_;
  ModuleRecord* ownModule_ = nullptr;
  std::set<Context*> contexts_;
};

// CreateInstanceWithLicense on the process's manager without the capability.
NTSTATUS CreateClassInstance(void* context, std::uint32_t classId, std::uint32_t iid, void** out);

// The daemon module's entry points: run the factory of class-table row `index`, query `iid` on the
// result and drop the factory's reference; true while no component of the module lives.
NTSTATUS ModuleCreateClassInstance(void* context, std::uint32_t index, std::uint32_t iid, void** out);
bool ModuleCanUnloadNow();

// Start and stop hooks of the core; nothing to do in this system.
NTSTATUS InitializeGlobalCore();
void UninitializeGlobalCore();

}  // namespace Com

// How components and the object layer find their bus: Com::ComponentManager::GetEventBusByContext.
NTSTATUS GetEventBusByContext(void* context, std::uint32_t interfaceId, void** out);
