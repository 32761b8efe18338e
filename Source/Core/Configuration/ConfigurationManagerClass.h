#pragma once
// ConfigurationManager::ConfigurationManager (class 0x3EB): the process's one configuration manager. It
// turns configuration blobs into running event buses (up to four, one per loaded configuration, in a
// rotating table of slots), keeps the current one, finds the bus of a configuration context for every
// component, and loads replacement configurations on a loader thread of its own.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "NtCompat/Status.h"
#include "NtCompat/UnicodeString.h"
#include "Source/Core/Component/ComponentManager.h"
#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/EventBus/IEventBus.h"
#include "Source/Core/Sync/Thread.h"

namespace ConfigurationManager {

// The name of the embedded configuration, used wherever a configuration is loaded without a name.
extern const UNICODE_STRING g_ConfigZeroName;

// Component number of the manager's log lines.
inline constexpr std::int32_t kConfigurationManagerComponent = 11;
inline constexpr std::uint32_t kBusSlotCount = 4;
// The only embedded configuration.
inline constexpr std::uint32_t kEmbeddedConfigIndex = 1;

// A write lock that records which thread holds it (for diagnostics only).
class TrackedLock {
 public:
  void Lock() {
    lock_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void Unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    lock_.unlock();
  }
  void LockShared() { lock_.lock_shared(); }
  void UnlockShared() { lock_.unlock_shared(); }
  std::thread::id Owner() const { return owner_.load(std::memory_order_relaxed); }

 private:
  std::shared_mutex lock_;
  std::atomic<std::thread::id> owner_{};
};

// One loaded configuration: its bus, the component context its classes were registered in, the blob
// (pool block, tag "QVcf") and the component configuration the context was built from. A retiring
// slot's bus is being finalized (from before its sources stop): look-ups no longer hand it out, so its
// holders can only drop away.
struct BusSlot {
  IEventBus* bus = nullptr;
  void* context = nullptr;
  std::uint8_t* blob = nullptr;
  _COMPONENT_CONFIGURATION_EX* configuration = nullptr;
  bool retiring = false;

  bool Empty() const { return bus == nullptr && context == nullptr; }
};

class ConfigurationManager final : public QVComponent<IConfigurationManager, IPhaseNotification> {
 public:
  // Class factory of class 0x3EB: a new reference to the process's manager; STATUS_UNSUCCESSFUL when
  // there is none.
  static NTSTATUS CreateInstance(void* context, IComponent** out);

  ConfigurationManager(Error::IErrorManager* errors, Com::IComponentManager* components, void* license);

  // Answers 1000, 1007 and 1014; any other id STATUS_NOT_SUPPORTED.
  NTSTATUS QueryInterface(std::uint32_t iid, void** out) override;

  // Builds a bus from the validated, relocated blob and makes it current; always takes over the blob.
  // `name` may be null or empty (the configuration is then called "Zero").
  NTSTATUS LoadNewConfiguration(_AGENT_CONFIGURATION* configuration, UNICODE_STRING* name) override;
  NTSTATUS PhaseNotification(_PHASE_STATE) override { return STATUS_SUCCESS; }

  // Loads the embedded configuration and activates it.
  NTSTATUS InitializeInternal();
  // Stops the loader, then finalizes every bus in slot order and drops the component manager. Safe to
  // call more than once.
  void Finalize();

  // The bus of the configuration whose context is `context` (null: the current one), queried for `iid`.
  // STATUS_QV_NO_EVENT_BUS when no configuration matches, its slot holds no bus or the bus is being
  // finalized.
  NTSTATUS GetEventBusByContext(void* context, std::uint32_t iid, void** out);

  // Queues the embedded configuration (whatever the path) for activation on the loader thread, starting
  // the thread when it is idle. `path` may be null; it is copied.
  NTSTATUS LoadConfigurationFromFile(const UNICODE_STRING* path);
  // True while the loader thread works through pending configurations.
  bool ConfigThreadActive();

  // A validated, relocated copy of embedded configuration `index` (only 1 exists), freed with
  // FreeConfigBlob.
  static NTSTATUS ReadEmbeddedConfig(std::uint32_t index, std::uint8_t** out);

  // Diagnostics for tests: the current slot (-1 when none), the configurations activated so far, and
  // whether a slot holds a bus.
  std::int32_t CurrentSlot();
  std::uint32_t ActivationCount() const { return activations_.load(std::memory_order_relaxed); }
  bool SlotHoldsBus(std::uint32_t index);

 private:
  ~ConfigurationManager() override;

  NTSTATUS CreateEventBus(std::uint8_t* blob, BusSlot* out);
  NTSTATUS ActivateEventBus(BusSlot* created, UNICODE_STRING* name);
  NTSTATUS ActivateChannels() { return STATUS_NOT_IMPLEMENTED; }
  // Finalizes the bus of table slot `index`: stops its sources, waits until nobody but the slot holds
  // the bus, empties the slot and releases the bus, its components and its blob.
  void FinalizeBus(std::uint32_t index);
  // The same for a bus that never reached the table (a failed activation before step 6).
  void FinalizeUnlisted(BusSlot& record);
  void StopBus(IEventBus* bus);
  // Waits until the bus's count is 1, and returns with the bus lock held and the count re-checked under
  // it (`index`, the bus's slot or -1, names it in the trace of a wait that lasts).
  void WaitForLastReference(IEventBus* bus, std::int32_t index);
  // True, with the bus lock held, when the bus's count is 1 under the lock; `count` gets the count seen.
  bool TakeLockIfLastReference(IEventBus* bus, std::uint32_t* count);
  // Finalizes the bus and releases it, then its components and its blob.
  void TearDown(const BusSlot& record);

  void Log(std::int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  static void ConfigLoader(void* self);
  NTSTATUS CreateConfigThread();
  void TerminateConfigThread();

  Error::IErrorManager* errors_;  // one reference: the manager may outlive the core's stop
  Com::IComponentManager* components_;
  void* license_;

  // Loader state, under the loader lock.
  TrackedLock loaderLock_;
  std::uint8_t* pending_ = nullptr;
  UNICODE_STRING pendingPath_{};
  QV_THREAD loaderThread_ = nullptr;
  bool loaderActive_ = false;
  bool exiting_ = false;

  // Bus table, under the bus lock.
  TrackedLock busLock_;
  BusSlot slots_[kBusSlotCount];
  std::int32_t current_ = -1;
  std::atomic<std::uint32_t> activations_{0};

  // Activations run one at a time; once the manager is finalized no configuration is loaded any more.
  std::mutex loadLock_;
  bool closed_ = false;
  std::mutex finalizeLock_;
};

// The process-wide functions of the configuration manager. Initialize creates the process's manager
// and loads the embedded configuration (a second manager while one lives: STATUS_UNSUCCESSFUL);
// Finalize stops and releases it (nothing when there is none). GetEventBusByContext may be called from
// any thread at any time, also while Finalize runs.
NTSTATUS Initialize(Error::IErrorManager* errors, Com::IComponentManager* components, void* license);
void Finalize();
NTSTATUS GetEventBusByContext(void* context, std::uint32_t iid, void** out);

// Configuration strings are not kept in this system: STATUS_NOT_IMPLEMENTED and
// STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS SetConfigurationString(const UNICODE_STRING* key, const UNICODE_STRING* value);
NTSTATUS GetConfigurationString(const UNICODE_STRING* key, UNICODE_STRING* value);

}  // namespace ConfigurationManager
