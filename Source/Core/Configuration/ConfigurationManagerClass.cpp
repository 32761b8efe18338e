#include "Source/Core/Configuration/ConfigurationManagerClass.h"

#include <cstdarg>
#include <mutex>
#include <new>

#include "Platform/Clock/Clock.h"
#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Configuration/ConfigFormat.h"
#include "Source/Core/Configuration/ConfigReader.h"
#include "Source/Core/Configuration/ConfigurationManager.h"
#include "Source/Core/Error/ErrorManager.h"
#include "Source/Core/EventBus/EventBus.h"
#include "Source/Core/Events/BusInitialization.h"
#include "Source/Core/Events/ConfigurationLoaded.h"
#include "Source/Core/Memory/Pool.h"
#include "Source/Core/Strings/StringHelpers.h"
#include "Source/Core/Strings/UnicodeString.h"
#include "Source/Core/Tracing/Trace.h"

namespace ConfigurationManager {

namespace {

char16_t gConfigZeroText[] = u"Zero";

// The process's manager. Every reader takes the lock shared for as long as it uses the pointer, so the
// process-wide Finalize can never release the manager under a reader.
std::shared_mutex gManagerLock;
ConfigurationManager* g_ConfigurationManager = nullptr;

// The 8-bit text of a counted string for a log line (freed with FreePool); null when it cannot be
// converted.
char* NarrowText(const UNICODE_STRING* text) {
  char* narrow = nullptr;
  if (text == nullptr || !NT_SUCCESS(UnicodeStringToUTF8String(&narrow, nullptr, text))) return nullptr;
  return narrow;
}

void ReleaseEvent(IEvent*& event) {
  if (event != nullptr) event->Release();
  event = nullptr;
}

}  // namespace

extern const UNICODE_STRING g_ConfigZeroName{8, 10, gConfigZeroText};

// --- The manager ---------------------------------------------------------------------------------------

ConfigurationManager::ConfigurationManager(Error::IErrorManager* errors, Com::IComponentManager* components,
                                           void* license)
    : QVComponent(nullptr), errors_(errors), components_(components), license_(license) {
  if (components_ != nullptr) components_->AddRef();
  // Whoever holds the manager may still log through it after the core's stop has closed the error
  // manager: the reference keeps the object valid until then.
  if (errors_ != nullptr) errors_->AddRef();
}

ConfigurationManager::~ConfigurationManager() {
  Finalize();
  if (errors_ != nullptr) errors_->Release();
}

NTSTATUS ConfigurationManager::CreateInstance(void*, IComponent** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  std::shared_lock guard(gManagerLock);
  if (g_ConfigurationManager == nullptr || !g_ConfigurationManager->TryAddRef()) return STATUS_UNSUCCESSFUL;
  *out = g_ConfigurationManager->AsComponent();
  return STATUS_SUCCESS;
}

NTSTATUS ConfigurationManager::QueryInterface(std::uint32_t iid, void** out) {
  const NTSTATUS status = QVComponent::QueryInterface(iid, out);
  return status == STATUS_NOINTERFACE ? STATUS_NOT_SUPPORTED : status;
}

void ConfigurationManager::Log(std::int32_t level, const char* format, ...) {
  if (errors_ == nullptr) return;
  va_list arguments;
  va_start(arguments, format);
  errors_->LogErrorV(level, kConfigurationManagerComponent, format, arguments);
  va_end(arguments);
}

NTSTATUS ConfigurationManager::ReadEmbeddedConfig(std::uint32_t index, std::uint8_t** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  if (index != kEmbeddedConfigIndex) return STATUS_INVALID_PARAMETER;
  // The embedded bytes stay untouched: the copy is validated and relocated.
  LoadedConfig config;
  const NTSTATUS status = config.Load(EmbeddedConfigZero());
  if (!NT_SUCCESS(status)) return status;
  *out = config.Detach();
  return STATUS_SUCCESS;
}

NTSTATUS ConfigurationManager::InitializeInternal() {
  std::uint8_t* blob = nullptr;
  NTSTATUS status = ReadEmbeddedConfig(kEmbeddedConfigIndex, &blob);
  if (!NT_SUCCESS(status)) {
    Log(kQvTraceLevelInfo, "Error reading config %d: %x", kEmbeddedConfigIndex, static_cast<unsigned>(status));
    Log(kQvTraceLevelError, "Initilize Configuration failed. %x", static_cast<unsigned>(status));
    return status;
  }
  UNICODE_STRING name{};
  status = LoadNewConfiguration(reinterpret_cast<_AGENT_CONFIGURATION*>(blob), &name);
  if (!NT_SUCCESS(status)) {
    char* text = NarrowText(&name);
    Log(kQvTraceLevelError, "Error loading config %s %d: %x", text != nullptr ? text : "<err>", kEmbeddedConfigIndex,
        static_cast<unsigned>(status));
    FreePool(text);
    Log(kQvTraceLevelError, "Initilize Configuration failed. %x", static_cast<unsigned>(status));
  }
  return status;
}

NTSTATUS ConfigurationManager::LoadNewConfiguration(_AGENT_CONFIGURATION* configuration, UNICODE_STRING* name) {
  auto* blob = reinterpret_cast<std::uint8_t*>(configuration);
  if (blob == nullptr) return STATUS_INVALID_PARAMETER;
  // One activation at a time: each one rotates the slot table and retires the configuration before it.
  std::lock_guard guard(loadLock_);
  if (closed_) {
    FreeConfigBlob(blob);
    return STATUS_UNSUCCESSFUL;
  }
  BusSlot created;
  created.blob = blob;
  const NTSTATUS status = CreateEventBus(blob, &created);
  if (!NT_SUCCESS(status)) {
    FreeConfigBlob(blob);
    return status;
  }
  return ActivateEventBus(&created, name);
}

NTSTATUS ConfigurationManager::CreateEventBus(std::uint8_t* blob, BusSlot* out) {
  const ConfigReader reader(blob, ReadField<std::uint32_t>(blob, kHeaderSize));
  RootRecord root;
  NTSTATUS status = reader.ReadRoot(&root);
  if (!NT_SUCCESS(status)) return status;
  if (components_ == nullptr) return STATUS_UNSUCCESSFUL;

  // 1. Register the configuration's classes; the context keeps the configuration record it was built from.
  auto* configuration = new (std::nothrow) _COMPONENT_CONFIGURATION_EX{reader.Blob(), reader.Size()};
  if (configuration == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  void* context = nullptr;
  status = components_->InitializeComponents(configuration, &context);
  if (!NT_SUCCESS(status)) {
    delete configuration;
    return status;
  }

  // 2-4. A new bus through its private interface, initialised from the root record, kept as IEventBus.
  void* privateInterface = nullptr;
  status = components_->CreateInstanceWithLicense(license_, context, ClassIds::kEventBus,
                                                  EventBus::IEventBusPrivate::kInterfaceId, &privateInterface);
  auto* busPrivate = static_cast<EventBus::IEventBusPrivate*>(privateInterface);
  void* bus = nullptr;
  if (NT_SUCCESS(status)) {
    status = busPrivate->InitializeEventBus(
        components_, license_, context,
        reinterpret_cast<const _EVENTBUS_CONFIGURATION*>(root.record + kRootBusServiceCount), root.singletonCount,
        reinterpret_cast<const _CONFIGURABLE*>(root.singletons),
        reinterpret_cast<const _EVENT_INFO_MANIFEST*>(root.record + kRootFieldTableWords),
        reinterpret_cast<_AGENT_CONFIGURATION*>(blob));
  }
  if (NT_SUCCESS(status)) status = busPrivate->QueryInterface(IEventBus::kInterfaceId, &bus);
  if (busPrivate != nullptr) busPrivate->Release();

  // 5. Any failure after the registration undoes it.
  if (!NT_SUCCESS(status)) {
    if (bus != nullptr) static_cast<IEventBus*>(bus)->Release();
    components_->UninitializeComponents(context);
    delete configuration;
    return status;
  }
  out->bus = static_cast<IEventBus*>(bus);
  out->context = context;
  out->configuration = configuration;
  return STATUS_SUCCESS;
}

NTSTATUS ConfigurationManager::ActivateEventBus(BusSlot* created, UNICODE_STRING* name) {
  // 1, 2. The two configuration-loaded events carry the blob's version numbers and the name.
  const UNICODE_STRING* eventName = name != nullptr && name->Length != 0 ? name : &g_ConfigZeroName;
  const std::uint8_t* blob = created->blob;
  const auto version = ReadField<std::uint32_t>(blob, kHeaderVersion);
  const auto baseId = ReadField<std::uint32_t>(blob, kHeaderBaseId);
  const auto buildId = ReadField<std::uint32_t>(blob, kHeaderBuildId);
  const auto platformId = ReadField<std::uint32_t>(blob, kHeaderPlatformId);
  IEvent* loaded = nullptr;
  IEvent* userModeLoaded = nullptr;
  IEvent* busInitialization = nullptr;
  const auto fail = [&](NTSTATUS status) {
    ReleaseEvent(loaded);
    ReleaseEvent(userModeLoaded);
    ReleaseEvent(busInitialization);
    FinalizeUnlisted(*created);
    return status;
  };
  if (!NT_SUCCESS(Events::ConfigurationLoaded::Create(created->context, Events::ConfigurationLoaded::kEventType,
                                                      version, baseId, buildId, platformId, eventName, &loaded)) ||
      !NT_SUCCESS(Events::ConfigurationLoaded::Create(created->context, Events::ConfigurationLoaded::kUserModeEventType,
                                                      version, baseId, buildId, platformId, eventName,
                                                      &userModeLoaded))) {
    return fail(STATUS_INSUFFICIENT_RESOURCES);
  }

  // 3. The bus's control interface.
  void* privateInterface = nullptr;
  NTSTATUS status = created->bus->QueryInterface(EventBus::IEventBusPrivate::kInterfaceId, &privateInterface);
  if (!NT_SUCCESS(status)) return fail(status);
  auto* busPrivate = static_cast<EventBus::IEventBusPrivate*>(privateInterface);

  // 5. The bus-initialisation event.
  if (!NT_SUCCESS(Events::BusInitialization::Create(created->context, &busInitialization))) {
    busPrivate->Release();
    return fail(STATUS_INSUFFICIENT_RESOURCES);
  }

  // 4, 6. The next slot in rotation must be free; the check and the store are one step under the lock.
  std::int32_t previous = -1;
  std::uint32_t target = 0;
  busLock_.Lock();
  previous = current_;
  target = previous < 0 ? 0u : (static_cast<std::uint32_t>(previous) + 1u) % kBusSlotCount;
  const bool slotTaken = !slots_[target].Empty();
  if (!slotTaken) slots_[target] = *created;
  busLock_.Unlock();
  if (slotTaken) {
    busPrivate->Release();
    return fail(STATUS_INSUFFICIENT_RESOURCES);
  }
  IEventBus* bus = created->bus;
  *created = {};  // the slot owns the configuration from here on

  // 7. Commit the pending component configurations, then announce the bus on it synchronously.
  busPrivate->NotifyComponents(1);
  bus->QVThrowImmediate(busInitialization);
  busInitialization = nullptr;

  // 8. Channels have nothing to activate at start.
  (void)ActivateChannels();

  // 9, 10. Make the slot current and start the event sources.
  busLock_.Lock();
  current_ = static_cast<std::int32_t>(target);
  busPrivate->SetActive();
  busLock_.Unlock();
  status = busPrivate->Activate();

  // 11. A bus that cannot be activated is torn down; the previous configuration stays current.
  if (!NT_SUCCESS(status)) {
    busLock_.Lock();
    current_ = previous;
    busLock_.Unlock();
    busPrivate->Release();
    FinalizeBus(target);
    ReleaseEvent(loaded);
    ReleaseEvent(userModeLoaded);
    return status;
  }

  // 12. Announce the configuration, then retire the one it replaces.
  activations_.fetch_add(1, std::memory_order_relaxed);
  bus->QVThrow(loaded);
  loaded = nullptr;
  bus->QVThrow(userModeLoaded);
  userModeLoaded = nullptr;
  busPrivate->Release();
  if (previous >= 0 && SlotHoldsBus(static_cast<std::uint32_t>(previous))) {
    FinalizeBus(static_cast<std::uint32_t>(previous));
  }
  return STATUS_SUCCESS;
}

void ConfigurationManager::StopBus(IEventBus* bus) {
  void* privateInterface = nullptr;
  if (!NT_SUCCESS(bus->QueryInterface(EventBus::IEventBusPrivate::kInterfaceId, &privateInterface))) return;
  auto* busPrivate = static_cast<EventBus::IEventBusPrivate*>(privateInterface);
  busPrivate->Deactivate();
  busPrivate->PrepareToFinalize();
  busPrivate->Release();
}

bool ConfigurationManager::TakeLockIfLastReference(IEventBus* bus, std::uint32_t* count) {
  // Nobody can take a new reference from the table while the bus lock is held, and a retiring slot's
  // bus is handed out by no look-up at all, so a count of 1 seen under the lock is final.
  auto* own = dynamic_cast<EventBus::EventBus*>(bus);
  *count = bus->GetRefCountUnsafe();
  if (*count != 1) return false;
  busLock_.Lock();
  // Our own bus: a drop touches nothing of it once made, so 1 is final here too.
  const bool last = own != nullptr ? own->WaitForOnlyReference(0) : bus->GetRefCountUnsafe() == 1;
  *count = bus->GetRefCountUnsafe();
  if (last) return true;
  busLock_.Unlock();
  return false;
}

void ConfigurationManager::WaitForLastReference(IEventBus* bus, std::int32_t index) {
  // Our own bus wakes this wait with the release that leaves the slot's reference alone; a bus of
  // another kind is looked at once a second. Each second spent waiting is traced, so a stop held up by
  // a holder that never lets go is visible (and it keeps waiting for it).
  auto* own = dynamic_cast<EventBus::EventBus*>(bus);
  Platform::Clock& clock = Platform::CurrentClock();
  for (std::uint32_t round = 1;; ++round) {
    const std::uint64_t roundEnd = clock.DeadlineAfter(Platform::kTicksPerSecond);
    std::uint32_t count = 0;
    if (TakeLockIfLastReference(bus, &count)) return;
    QV_TRACE(kQvTraceLevelError, kConfigurationManagerComponent,
             "FinalizeBus: event bus of slot %d still has %u other references, waiting (round %u)", index, count - 1u,
             round);
    if (own == nullptr) {
      clock.SleepUntil(roundEnd);
      continue;
    }
    while (own->WaitForOnlyReference(roundEnd)) {
      if (TakeLockIfLastReference(bus, &count)) return;
    }
  }
}

void ConfigurationManager::TearDown(const BusSlot& record) {
  if (record.bus != nullptr) {
    // Finalized while this reference still keeps it: a throw that finalization waits out may queue a
    // delivery, whose reference must find the bus alive rather than bring a released one back.
    void* privateInterface = nullptr;
    if (NT_SUCCESS(record.bus->QueryInterface(EventBus::IEventBusPrivate::kInterfaceId, &privateInterface))) {
      auto* busPrivate = static_cast<EventBus::IEventBusPrivate*>(privateInterface);
      busPrivate->Finalize();
      busPrivate->Release();
    }
    record.bus->Release();
  }
  if (record.context != nullptr && components_ != nullptr) components_->UninitializeComponents(record.context);
  delete record.configuration;
  FreeConfigBlob(record.blob);
}

void ConfigurationManager::FinalizeBus(std::uint32_t index) {
  // Retiring from before its sources stop: from now on no look-up hands the bus out (not to its sources
  // while they stop, nor to any component that looks its bus up per item), so its holders can only drop
  // away and the wait below ends once they have.
  busLock_.Lock();
  IEventBus* bus = slots_[index].bus;
  if (bus != nullptr) slots_[index].retiring = true;
  busLock_.Unlock();
  if (bus != nullptr) {
    StopBus(bus);
    WaitForLastReference(bus, static_cast<std::int32_t>(index));  // returns with the bus lock held
  } else {
    busLock_.Lock();
  }
  const BusSlot record = slots_[index];
  slots_[index] = {};
  busLock_.Unlock();
  TearDown(record);
}

void ConfigurationManager::FinalizeUnlisted(BusSlot& record) {
  if (record.bus != nullptr) {
    StopBus(record.bus);
    WaitForLastReference(record.bus, -1);
    busLock_.Unlock();
  }
  TearDown(record);
  record = {};
}

void ConfigurationManager::Finalize() {
  std::lock_guard finalizing(finalizeLock_);
  // 1, 2. Stop the loader and refuse further loads.
  loaderLock_.Lock();
  exiting_ = true;
  FreeConfigBlob(pending_);
  pending_ = nullptr;
  RtlFreeUnicodeString(&pendingPath_);
  loaderLock_.Unlock();
  TerminateConfigThread();
  {
    std::lock_guard guard(loadLock_);
    closed_ = true;
  }

  // 3. Every bus, in slot order.
  for (;;) {
    std::int32_t found = -1;
    busLock_.LockShared();
    for (std::uint32_t i = 0; i < kBusSlotCount && found < 0; ++i) {
      if (!slots_[i].Empty()) found = static_cast<std::int32_t>(i);
    }
    busLock_.UnlockShared();
    if (found < 0) break;
    FinalizeBus(static_cast<std::uint32_t>(found));
  }
  busLock_.Lock();
  current_ = -1;
  busLock_.Unlock();

  // 4. The component manager.
  if (components_ != nullptr) components_->Release();
  components_ = nullptr;
}

NTSTATUS ConfigurationManager::GetEventBusByContext(void* context, std::uint32_t iid, void** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  busLock_.LockShared();
  const BusSlot* slot = nullptr;
  if (context != nullptr) {
    for (const BusSlot& candidate : slots_) {
      if (candidate.context == context) slot = &candidate;
    }
  } else if (current_ >= 0) {
    slot = &slots_[current_];
  }
  const NTSTATUS status = slot == nullptr || slot->bus == nullptr || slot->retiring
                              ? STATUS_QV_NO_EVENT_BUS
                              : slot->bus->QueryInterface(iid, out);
  busLock_.UnlockShared();
  return status;
}

std::int32_t ConfigurationManager::CurrentSlot() {
  busLock_.LockShared();
  const std::int32_t current = current_;
  busLock_.UnlockShared();
  return current;
}

bool ConfigurationManager::SlotHoldsBus(std::uint32_t index) {
  if (index >= kBusSlotCount) return false;
  busLock_.LockShared();
  const bool holds = slots_[index].bus != nullptr;
  busLock_.UnlockShared();
  return holds;
}

// --- The loader thread ----------------------------------------------------------------------------------

NTSTATUS ConfigurationManager::LoadConfigurationFromFile(const UNICODE_STRING* path) {
  Log(kQvTraceLevelInfo, "LoadConfigurationFromFile: starting");
  Log(kQvTraceLevelError, "LoadConfigurationFromFile: attempting ConfigZero");
  std::uint8_t* blob = nullptr;
  NTSTATUS status = ReadEmbeddedConfig(kEmbeddedConfigIndex, &blob);
  if (!NT_SUCCESS(status)) {
    Log(kQvTraceLevelError, "LoadConfigurationFromFile: Couldn't read ConfigZero: %x", static_cast<unsigned>(status));
    return status;
  }
  const auto size = ReadField<std::uint32_t>(blob, kHeaderSize);

  loaderLock_.Lock();
  const auto refuse = [&](NTSTATUS result) {
    loaderLock_.Unlock();
    FreeConfigBlob(blob);
    return result;
  };
  if (exiting_) {
    Log(kQvTraceLevelError, "LoadConfigurationFromFile: Got a config load when we're exiting.");
    return refuse(STATUS_UNSUCCESSFUL);
  }
  UNICODE_STRING copy{};
  if (path != nullptr && path->Length != 0) {
    status = RtlDuplicateUnicodeString(0, path, &copy);
    if (!NT_SUCCESS(status)) {
      Log(kQvTraceLevelError, "LoadConfigurationFromFile; Couldn't duplicate config path: %x",
          static_cast<unsigned>(status));
      return refuse(status);
    }
  }
  if (!loaderActive_) {
    // A loader that went idle has ended (or is about to): join it before starting the next.
    if (loaderThread_ != nullptr) QvWaitForExitThread(loaderThread_);
    loaderThread_ = nullptr;
    status = CreateConfigThread();
    if (!NT_SUCCESS(status)) {
      Log(kQvTraceLevelError, "LoadNewConfigurationFromFile: Couldn't create ConfigLoader thread: 0x%X",
          static_cast<unsigned>(status));
      RtlFreeUnicodeString(&copy);
      return refuse(STATUS_UNSUCCESSFUL);
    }
    loaderActive_ = true;
  }
  FreeConfigBlob(pending_);
  RtlFreeUnicodeString(&pendingPath_);
  pending_ = blob;
  pendingPath_ = copy;
  Log(kQvTraceLevelInfo, "LoadNewConfigurationFromFile: setting NewConfig to be activated with size %d",
      static_cast<int>(size));
  loaderLock_.Unlock();
  return STATUS_SUCCESS;
}

NTSTATUS ConfigurationManager::CreateConfigThread() {
  return QvCreateThread(&loaderThread_, nullptr, &ConfigurationManager::ConfigLoader, this);
}

void ConfigurationManager::TerminateConfigThread() {
  loaderLock_.Lock();
  QV_THREAD thread = loaderThread_;
  loaderThread_ = nullptr;
  loaderLock_.Unlock();
  QvWaitForExitThread(thread);
}

bool ConfigurationManager::ConfigThreadActive() {
  loaderLock_.Lock();
  const bool active = loaderActive_;
  loaderLock_.Unlock();
  return active;
}

void ConfigurationManager::ConfigLoader(void* argument) {
  auto* self = static_cast<ConfigurationManager*>(argument);
  self->loaderLock_.Lock();
  while (!self->exiting_ && self->pending_ != nullptr) {
    // 1. Take the pending configuration; the lock is not held while it loads.
    std::uint8_t* blob = self->pending_;
    UNICODE_STRING path = self->pendingPath_;
    self->pending_ = nullptr;
    self->pendingPath_ = {};
    self->loaderLock_.Unlock();

    // 2-4.
    const bool hasPath = path.Length != 0;
    char* text = hasPath ? NarrowText(&path) : nullptr;
    self->Log(kQvTraceLevelInfo, "ConfigLoader: attempt to load %s",
              text != nullptr ? text : (hasPath ? "<err>" : "<null>"));
    FreePool(text);
    const NTSTATUS status =
        self->LoadNewConfiguration(reinterpret_cast<_AGENT_CONFIGURATION*>(blob), hasPath ? &path : nullptr);
    if (!NT_SUCCESS(status)) {
      self->Log(kQvTraceLevelError, "ConfigLoader: LoadNewConfiguration failed: %x", static_cast<unsigned>(status));
      if (hasPath) {
        self->Log(kQvTraceLevelError, "ConfigLoader: attempting zero config");
        const NTSTATUS zero = self->LoadConfigurationFromFile(nullptr);
        if (!NT_SUCCESS(zero)) {
          self->Log(kQvTraceLevelError, "ConfigLoader: zero config load failed: %x", static_cast<unsigned>(zero));
        }
      }
    } else {
      const NTSTATUS saved = SetConfigurationString(nullptr, &path);
      self->Log(kQvTraceLevelError, "ConfigLoader: Couldn't save pathname of config: %x", static_cast<unsigned>(saved));
    }

    // 5.
    self->loaderLock_.Lock();
    RtlFreeUnicodeString(&path);
    if (!self->exiting_ && self->pending_ != nullptr) {
      self->Log(kQvTraceLevelInfo, "ConfigLoader: new config arrived, restarting config load");
    }
  }
  self->loaderActive_ = false;
  self->loaderLock_.Unlock();
}

// --- Process-wide functions ------------------------------------------------------------------------------

NTSTATUS Initialize(Error::IErrorManager* errors, Com::IComponentManager* components, void* license) {
  if (components == nullptr) return STATUS_INVALID_PARAMETER;
  // 1. The manager, published.
  auto* manager = new (std::nothrow) ConfigurationManager(errors, components, license);
  if (manager == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  {
    std::unique_lock guard(gManagerLock);
    if (g_ConfigurationManager != nullptr) {
      guard.unlock();
      manager->Release();
      return STATUS_UNSUCCESSFUL;
    }
    g_ConfigurationManager = manager;
  }
  // The error manager sends its error events to the bus this manager makes current.
  Error::SetEventBusLookup(&GetEventBusByContext);

  // 2, 3. The embedded configuration; on failure everything is undone.
  const NTSTATUS status = manager->InitializeInternal();
  if (!NT_SUCCESS(status)) Finalize();
  return status;
}

void Finalize() {
  ConfigurationManager* manager = nullptr;
  {
    std::shared_lock guard(gManagerLock);
    if (g_ConfigurationManager == nullptr || !g_ConfigurationManager->TryAddRef()) return;
    manager = g_ConfigurationManager;
  }
  // While the buses are finalized the manager stays published: holders may still look up a bus.
  manager->Finalize();
  bool published = false;
  {
    std::unique_lock guard(gManagerLock);
    if (g_ConfigurationManager == manager) {
      g_ConfigurationManager = nullptr;
      published = true;
    }
  }
  if (published) {
    Error::SetEventBusLookup(nullptr);
    manager->Release();  // the process's reference
  }
  manager->Release();
}

NTSTATUS GetEventBusByContext(void* context, std::uint32_t iid, void** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  std::shared_lock guard(gManagerLock);
  if (g_ConfigurationManager == nullptr) return STATUS_QV_NO_EVENT_BUS;
  return g_ConfigurationManager->GetEventBusByContext(context, iid, out);
}

NTSTATUS SetConfigurationString(const UNICODE_STRING*, const UNICODE_STRING*) { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS GetConfigurationString(const UNICODE_STRING*, UNICODE_STRING*) { return STATUS_OBJECT_NAME_NOT_FOUND; }

}  // namespace ConfigurationManager
