#include "Source/Core/Component/ComponentManager.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Configuration/ConfigReader.h"
#include "Source/Core/Configuration/ConfigurationManagerClass.h"

namespace Com {

namespace {

std::atomic<ComponentManager*> g_manager{nullptr};

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNames(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return FoldAscii(x) == FoldAscii(y); });
}

}  // namespace

bool ModuleNameLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(FoldAscii(x)) < static_cast<unsigned char>(FoldAscii(y));
  });
}

ComponentManager::ComponentManager(Error::IErrorManager* errors, std::span<const ClassTableRow> classes)
    : CoreComponent(nullptr, false), errors_(errors), classes_(classes) {}

ComponentManager::~ComponentManager() {
  ComponentManager* self = this;
  g_manager.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (Context* context : contexts_) delete context;
  contexts_.clear();
  modules_.clear();
  ownModule_ = nullptr;
}

NTSTATUS ComponentManager::CreateComponentManager(Error::IErrorManager* errors, std::span<const ClassTableRow> classes,
                                                  IComponentManager** out, void** capability) {
  if (out == nullptr || capability == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  *capability = nullptr;
  auto* manager = new (std::nothrow) ComponentManager(errors, classes);
  if (manager == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  try {
    auto own = std::make_unique<ModuleRecord>();
    own->name = std::string(kDaemonModuleName);
    own->flags = kModuleLoaded | kModuleBound;
    own->references = 1;  // the manager's own, dropped only when the manager goes
    own->canUnloadNow = &ModuleCanUnloadNow;
    own->createClassInstance = &ModuleCreateClassInstance;
    own->classIds.reserve(classes.size());
    for (const ClassTableRow& row : classes) own->classIds.push_back(row.classId);
    manager->ownModule_ = own.get();
    manager->modules_.emplace(own->name, std::move(own));
  } catch (const std::bad_alloc&) {
    manager->Release();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ComponentManager* expected = nullptr;
  if (!g_manager.compare_exchange_strong(expected, manager, std::memory_order_acq_rel)) {
    manager->Release();
    return STATUS_ADDRESS_ALREADY_EXISTS;
  }
  *out = manager;
  *capability = manager;
  return STATUS_SUCCESS;
}

ComponentManager* ComponentManager::Published() { return g_manager.load(std::memory_order_acquire); }

NTSTATUS ComponentManager::GetEventBusByContext(void* context, std::uint32_t iid, void** out) {
  return ConfigurationManager::GetEventBusByContext(context, iid, out);
}

NTSTATUS ComponentManager::QueryInterface(std::uint32_t iid, void** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  if (iid == IComponent::kInterfaceId) {
    *out = static_cast<IComponent*>(this);
  } else if (iid == IComponentManager::kInterfaceId) {
    *out = static_cast<IComponentManager*>(this);
  } else {
    return STATUS_NOINTERFACE;
  }
  AddRefImpl();
  return STATUS_SUCCESS;
}

std::int64_t ComponentManager::ModuleReferences(std::string_view name) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = modules_.find(std::string(name));
  return it == modules_.end() ? -1 : static_cast<std::int64_t>(it->second->references);
}

void ComponentManager::ReleaseModuleLocked(ModuleRecord* module) {
  if (module->references > 0) --module->references;
  if (module->references != 0) return;
  // A loaded and bound module would run its unload hook here; only the daemon's own module is ever
  // loaded, and it stays for the manager's life. A module that never loaded leaves the table.
  if ((module->flags & kModuleLoaded) == 0) modules_.erase(module->name);
}

void ComponentManager::FreeContextLocked(Context* context) {
  for (ModuleRecord* module : context->modules) ReleaseModuleLocked(module);
  contexts_.erase(context);
  delete context;
}

NTSTATUS ComponentManager::AddModuleEntry(Context& context, const _COMPONENT_CONFIGURATION_EX& configuration,
                                          std::uint32_t moduleCount, std::uint32_t index) {
  const ConfigurationManager::ConfigReader reader(configuration.blob, configuration.size);
  ConfigurationManager::RootRecord root;
  ConfigurationManager::ModuleRecord entry;
  if (!NT_SUCCESS(reader.ReadRoot(&root)) || !NT_SUCCESS(reader.ReadModule(root, index, &entry))) {
    return STATUS_INVALID_PARAMETER;
  }
  if (entry.kind == ConfigurationManager::kSkippedModuleKind) return STATUS_SUCCESS;

  std::string name(entry.name.Narrow());
  if (!EqualNames(name, kDaemonModuleName) && moduleCount > 1) {
    const std::string_view version = entry.version.Narrow();
    if (name.size() + version.size() > 0xFFFF) return STATUS_INTEGER_OVERFLOW;
    name += version;
  }
  auto found = modules_.find(name);
  if (found == modules_.end()) {
    auto module = std::make_unique<ModuleRecord>();
    module->name = name;
    found = modules_.emplace(name, std::move(module)).first;
  }
  ModuleRecord* module = found->second.get();
  ++module->references;
  if ((module->flags & kModuleLoaded) == 0) {
    // Only the daemon's own module exists; loading any other fails.
    module->flags |= kModuleFailed;
    ReleaseModuleLocked(module);
    return STATUS_UNSUCCESSFUL;
  }
  context.modules.push_back(module);

  if (entry.classCount == 0) return STATUS_INVALID_PARAMETER;
  for (std::uint32_t c = 0; c < entry.classCount; ++c) {
    const std::uint32_t classId = entry.ClassId(c);
    const auto position = std::find(module->classIds.begin(), module->classIds.end(), classId);
    if (position == module->classIds.end()) return STATUS_NOINTERFACE;
    const auto classIndex = static_cast<std::uint32_t>(position - module->classIds.begin());
    if (!context.classes.emplace(classId, ContextClass{classIndex, module}).second) return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

NTSTATUS ComponentManager::InitializeComponents(const _COMPONENT_CONFIGURATION_EX* configuration, void** context) {
  if (context == nullptr) return STATUS_INVALID_PARAMETER;
  *context = nullptr;
  if (configuration == nullptr) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const ConfigurationManager::ConfigReader reader(configuration->blob, configuration->size);
  ConfigurationManager::RootRecord root;
  if (!NT_SUCCESS(reader.ReadRoot(&root)) || root.moduleCount == 0) return STATUS_INVALID_PARAMETER;

  auto* created = new (std::nothrow) Context;
  if (created == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = STATUS_SUCCESS;
  try {
    created->configuration = configuration;
    contexts_.insert(created);
    for (std::uint32_t i = 0; i < root.moduleCount && NT_SUCCESS(status); ++i) {
      status = AddModuleEntry(*created, *configuration, root.moduleCount, i);
    }
  } catch (const std::bad_alloc&) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (!NT_SUCCESS(status)) {
    FreeContextLocked(created);
    return status;
  }
  *context = created;
  return STATUS_SUCCESS;
}

NTSTATUS ComponentManager::UninitializeComponents(void* context) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto* known = static_cast<Context*>(context);
  if (context == nullptr || contexts_.count(known) == 0) return STATUS_INVALID_PARAMETER;
  FreeContextLocked(known);
  return STATUS_SUCCESS;
}

NTSTATUS ComponentManager::CreateInstanceWithLicense(void* capability, void* context, std::uint32_t classId,
                                                     std::uint32_t iid, void** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  if (ClassIds::IsPrivateClass(classId) && capability != static_cast<void*>(this)) return STATUS_ACCESS_DENIED;
  if (context == nullptr) return STATUS_NOINTERFACE;
  // A context is built once and read without the lock for as long as components are created in it.
  const auto* ctx = static_cast<const Context*>(context);
  const auto found = ctx->classes.find(classId);
  if (found == ctx->classes.end()) return STATUS_NOINTERFACE;
  const ModuleRecord* module = found->second.module;
  if (found->second.index >= module->classIds.size()) return STATUS_INVALID_PARAMETER;
  return module->createClassInstance(context, found->second.index, iid, out);
}

NTSTATUS CreateClassInstance(void* context, std::uint32_t classId, std::uint32_t iid, void** out) {
  ComponentManager* manager = ComponentManager::Published();
  if (manager == nullptr) {
    if (out != nullptr) *out = nullptr;
    return STATUS_UNSUCCESSFUL;
  }
  return manager->CreateInstanceWithLicense(nullptr, context, classId, iid, out);
}

NTSTATUS ModuleCreateClassInstance(void* context, std::uint32_t index, std::uint32_t iid, void** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  ComponentManager* manager = ComponentManager::Published();
  if (manager == nullptr) return STATUS_UNSUCCESSFUL;
  const auto classes = manager->Classes();
  if (index >= classes.size()) return STATUS_INVALID_PARAMETER;
  IComponent* component = nullptr;
  const NTSTATUS status = classes[index].factory(context, &component);
  if (!NT_SUCCESS(status)) return status;
  if (component == nullptr) return STATUS_UNSUCCESSFUL;
  const NTSTATUS query = component->QueryInterface(iid, out);
  component->Release();
  return query;
}

bool ModuleCanUnloadNow() { return ActiveComponentCount() == 0; }

NTSTATUS InitializeGlobalCore() { return STATUS_SUCCESS; }
void UninitializeGlobalCore() {}

}  // namespace Com

NTSTATUS GetEventBusByContext(void* context, std::uint32_t interfaceId, void** out) {
  return Com::ComponentManager::GetEventBusByContext(context, interfaceId, out);
}
