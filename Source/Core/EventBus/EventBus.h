#pragma once
// EventBus::EventBus (class 0x3EC): the hub of a loaded configuration. It owns the components the
// configuration places on it, the dispatch tables that route every thrown event through filters to
// receivers, the worker queues, and answers the field metadata of the event-info manifest.

#include <atomic>
#include <cstdint>
#include <memory>

#include "NtCompat/Status.h"
#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/Configuration/ConfigReader.h"
#include "Source/Core/EventBus/BusQueue.h"
#include "Source/Core/EventBus/DispatchTables.h"
#include "Source/Core/EventBus/IEventBus.h"
#include "Source/Core/EventBus/RootTable.h"
#include "Source/Core/Events/EventInterfaces.h"
#include "Source/Core/Memory/Lookaside.h"
#include "Source/Core/Sync/Callbacks.h"
#include "Source/Core/Sync/Event.h"
#include "Source/Core/Sync/Rundown.h"

namespace EventBus {

using ConfigurationManager::ConfigurableEntry;

// A receiver is held by exactly one of its two interfaces: IEventReceiver2 when it offers it.
struct ReceiverRecord {
  IEventReceiver* receiver = nullptr;
  IEventReceiver2* receiver2 = nullptr;
  std::uint32_t classId = 0;

  IComponent* Held() const {
    return receiver2 != nullptr ? static_cast<IComponent*>(receiver2) : static_cast<IComponent*>(receiver);
  }
  void Deliver(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint64_t parameter) const {
    if (receiver2 != nullptr) {
      (void)receiver2->ProcessEvent2(context, event, parameter);
    } else if (receiver != nullptr) {
      (void)receiver->ProcessEvent(context, event, static_cast<std::uint32_t>(parameter));
    }
  }
};

struct FilterRecord {
  IFilter* filter = nullptr;
  std::uint32_t classId = 0;
};

struct SourceRecord {
  EventSource::IEventSource* source = nullptr;
  NTSTATUS startStatus = STATUS_SUCCESS;
  std::uint32_t classId = 0;
  std::atomic<std::int32_t> startRequests{0};
};

struct ServiceRecord {
  std::uint32_t classId = 0;
  std::uint32_t interfaceId = 0;
  IComponent* component = nullptr;
  IComponent* interface = nullptr;
};

// Start and stop requests of an event source, counted: only the first start runs Start() (later ones
// get its status) and only the stop that balances it runs Stop().
NTSTATUS RequestStart(SourceRecord& source);
NTSTATUS RequestStop(SourceRecord& source);

// Worker threads of the main queue for a logical processor count (a count < 0: the read failed).
std::uint32_t MainQueueWorkerCount(long logicalProcessors);
// The logical processor count the bus reads at initialisation; tests replace it (null: the system's).
using LogicalProcessorReader = long (*)();
void SetLogicalProcessorReader(LogicalProcessorReader reader);

// The bound of a bus's supply of queue entries: at most this many entries, main queue's and
// asynchronous queues' together, taken and not yet given back (README: why this number). When none can
// be had, a queued target is skipped and an asynchronous throw refused, each counted.
inline constexpr std::uint32_t kDefaultQueueEntryLimit = 1024;
// The bound of the buses initialised from now on (0: kDefaultQueueEntryLimit); tests lower it.
void SetQueueEntryLimit(std::uint32_t limit);
// The share of the supply kept from work brought in from outside (1 / this): the reserve for the
// daemon's own events (README: the reserve).
inline constexpr std::uint32_t kQueueEntryReserveShare = 4;

// Within its scope, a queued target of an event thrown on the calling thread waits for a queue entry
// when the bus's supply is out, instead of being skipped, for as long as `keepWaiting` holds and the bus
// is not stopping. For a thread that is none of the bus's workers and brings in what the daemon has
// accepted already: the bus bridge's reader, for an entry it has taken from the kernel's queue.
class PatientThrows {
 public:
  explicit PatientThrows(const std::atomic<bool>& keepWaiting);
  ~PatientThrows();
  PatientThrows(const PatientThrows&) = delete;
  PatientThrows& operator=(const PatientThrows&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

// For tests: called by an owner's wait for its reference to be the last (EventBus::WaitForOnlyReference)
// after each look at the count that found others, before the wait sleeps, with the wait's lock held, so a
// test can land a release exactly between the look and the sleep. Null (the default) does nothing.
using OwnerWaitHook = void (*)();
void SetOwnerWaitHook(OwnerWaitHook hook);

// A thread's outermost throw keeps its context in its own frame when the block fits in this many bytes.
inline constexpr std::size_t kFrameContextBytes = 640;

// Size of the per-delivery scratch area handed to filters and receivers.
inline constexpr std::size_t kScratchSize = 64;

// One queued delivery (main queue) or one asynchronous throw (no receiver).
struct QueueEntry {
  QueueItem item;    // links items in a queue; used on the first entry of a chain
  QueueEntry* next;  // next entry of the same item
  IEvent* event;     // one reference
  // A copy (empty for asynchronous throws), with no reference of its own: the bus's record holds the
  // receiver until finalization, which releases the components only once every throw is waited out and
  // the queue's workers are joined (finalized from a queued delivery, the worker it runs on keeps that
  // delivery's receiver until it returns). An entry delivers only while the bus still has its
  // receivers; one left over once they are gone (collected by a throw that finalized its own bus, or the
  // rest of a worker's chain) is released without touching its receiver. That spares each queued
  // delivery a contended pair of atomic operations on the receiver.
  ReceiverRecord receiver;
  std::uint64_t parameter;
  class EventBus* bus;  // one reference
  alignas(16) unsigned char scratch[kScratchSize];
};

struct ThrowContext;

class EventBus final : public QVComponent<IEventBus, IModuleInformation, IEventBusPrivate> {
 public:
  static NTSTATUS CreateInstance(void* context, IComponent** out);

  explicit EventBus(void* context);
  ~EventBus() override;

  NTSTATUS QueryInterface(std::uint32_t iid, void** out) override;
  // The bus counts its references on a cache line of its own (below), not in the component base,
  // whose count shares a line with the interface pointers every call on the bus reads: each queued
  // delivery takes a reference on one thread and drops it on a queue worker.
  std::uint32_t AddRef() override { return TakeReference(); }
  // The last reference may go inside one of this bus's own dispatches (a receiver or filter drops
  // it): the throws under way on this thread still read the bus, so it is finalized there and
  // destroyed by this thread's outermost throw once that is done.
  std::uint32_t Release() override {
    const std::uint32_t count = DropReference();
    if (count == 0) DestroyOrDefer();
    return count;
  }
  std::uint32_t GetRefCountUnsafe() override { return references_.load(std::memory_order_relaxed); }
  // For the owner of one reference (the configuration manager, which finalizes the bus): waits until
  // that reference is the only one left or the current clock reaches `deadlineTicks`, and says whether
  // it is. The release that leaves the owner's reference alone wakes the wait at once, whenever it
  // began; a drop touches nothing of the bus after it, so once this answers true no other thread does on
  // behalf of a reference it dropped.
  bool WaitForOnlyReference(std::uint64_t deadlineTicks);
  // Nothing holds a bus weakly.
  bool TryAddRef() = delete;

  // IEventBus: throwing.
  void QVThrow(IEvent* event) override;
  void QVThrowImmediate(IEvent* event) override;
  NTSTATUS QVAsyncEventThrow(IEvent* event, std::uint16_t queue) override;
  bool InQVThrowContext() override;
  // QVThrow that gives the event back instead of dropping it when this bus takes no new throws (it is
  // stopping or finalized): false, and the caller keeps its reference, to throw it at another bus.
  bool QVThrowUnlessRetiring(IEvent* event);

  // IEventBus: metadata.
  NTSTATUS IsEventNeeded(_QV_EVENT_TYPE type) override;
  NTSTATUS GetEventFieldData(_QV_EVENT_TYPE type, std::uint16_t* count, const _EVENT_FIELD_DATA** fields) override;
  const _FIELD_DATA* GetFieldData(std::uint16_t fieldId) override;
  NTSTATUS GetEventTransmissionData(_QV_EVENT_TYPE type, std::uint8_t* first, std::uint8_t* second) override;
  std::uint32_t GetBaseFieldTypeSize(std::uint16_t fieldType) override;
  NTSTATUS GetFieldSizeByFieldId(std::uint16_t fieldId, std::uint32_t* size) override;
  NTSTATUS GetFieldTypeByFieldId(std::uint16_t fieldId, std::uint16_t* type) override;
  bool IsOptionalField(IEvent* event, std::uint16_t fieldId) override;
  NTSTATUS AddPerfData(_PERF_QUEUE_VALUES* values) override;
  NTSTATUS HasPhasePassed(std::uint64_t phase, std::uint8_t* passed) override;
  NTSTATUS GetStopEvent(QV_EVENT** event) override;
  bool IsBusStopping() override;

  // IModuleInformation.
  NTSTATUS GetModuleInformation(const UNICODE_STRING* name, UNICODE_STRING** path, std::uint16_t* kind,
                                std::uint32_t* flags) override;

  // IEventBusPrivate.
  NTSTATUS Activate() override;
  NTSTATUS Deactivate() override;
  NTSTATUS SetActive() override;
  NTSTATUS InitializeEventBus(Com::IComponentManager* manager, void* capability, void* context,
                              const _EVENTBUS_CONFIGURATION* bus, std::uint32_t singletonCount,
                              const _CONFIGURABLE* singletons, const _EVENT_INFO_MANIFEST* manifest,
                              _AGENT_CONFIGURATION* agent) override;
  NTSTATUS NotifyComponents(std::uint8_t commit) override;
  NTSTATUS PrepareToFinalize() override;
  NTSTATUS Finalize() override;

  // Creates a component of the bus's configuration, configures it, hands it the bus services it
  // references and queries `iid` into *out (null on failure).
  NTSTATUS Instantiate(const ConfigurableEntry& entry, std::uint32_t iid, void** out);
  // Configures a component with its record (none: data null) and queues its pending commit.
  NTSTATUS ConfigureComponent(IComponent* component, const std::uint8_t* data, std::uint64_t size);

  // Queue routines.
  static void ProcessQueueItem(void* bus, QueueItem* chain, int flag);
  static void ProcessAsyncEvent(void* bus, QueueItem* chain, int flag);
  // The main queue's idle routine: gives back the bus references its worker has put off.
  static void SettleQueueWorker(void* bus);

  // Read-only views for tests and diagnostics.
  std::uint32_t MainQueueThreads() const { return mainQueue_.ThreadCount(); }
  std::uint32_t ReceiverCount() const { return receiverCount_; }
  std::uint32_t FilterCount() const { return filterCount_; }
  std::uint32_t SourceCount() const { return sourceCount_; }
  std::uint32_t ServiceCount() const { return serviceCount_; }
  std::uint32_t SingletonCount() const { return singletonCount_; }
  bool IsActive() const { return active_; }
  // False once finalization has begun: throws are then released undelivered.
  bool IsDispatching() const { return dispatching_.load(std::memory_order_acquire); }
  bool IsSetActive() const { return setActive_; }
  // Queue entries of this bus taken and not yet given back: queued, being delivered, or waiting to be
  // thrown from an asynchronous queue.
  std::size_t QueuedEntries() const { return QvLookasideListOutstanding(&entryList_); }
  // Deliveries this bus skipped: queued targets for which no entry could be had (or whose event could
  // not be copied for the queue), and asynchronous throws refused for want of an entry.
  std::uint64_t SkippedDeliveries() const { return skipped_.load(std::memory_order_relaxed); }
  // The same, summed over every bus of the process since it started.
  static std::uint64_t SkippedDeliveriesOfAllBuses();

  // The supply of queue entries, as seen by work brought onto the bus from outside (QueueEntrySupply.cpp).
  // At most this many entries can be out at once.
  std::size_t QueueEntryLimit() const { return entryList_.Limit; }
  // Outside work (the kernel's events, read by the bus bridge) is taken in only while fewer entries than
  // this are out: the supply less a reserve that such work never takes, so that the daemon's own events
  // (answers to the kernel's requests, transfer results, remote-response answers) find room in a flood.
  std::size_t IntakeMark() const;
  bool HasRoomForIntake() const { return QueuedEntries() < IntakeMark(); }
  // Waits until at most `mark` entries are out (true), or until `keepWaiting` is false or the bus is
  // stopping (false; WakeRoomWaiters makes every waiter look). Woken by the entry given back that brings
  // the count to the mark, on the thread that gives it back; no wait is ever polled.
  bool WaitForRoom(std::size_t mark, const std::atomic<bool>& keepWaiting);
  // WaitForRoom down to half the intake mark, so that the work taken in after each wait-up is half the
  // mark's worth, not one event per entry given back.
  bool WaitForIntakeRoom(const std::atomic<bool>& keepWaiting) { return WaitForRoom(IntakeMark() / 2, keepWaiting); }
  // Makes every room waiter of every bus look at its conditions again (a caller's `keepWaiting` changed).
  static void WakeRoomWaiters();
  // True while a room waiter sleeps until entries come back (tests, diagnostics).
  bool HasRoomWaiter() const { return roomArmed_.load(std::memory_order_acquire); }
  const SourceRecord* Source(std::uint32_t i) const { return &sources_[i]; }

 private:
  struct PendingConfiguration {
    PendingConfiguration* next;
    IConfigContextReceiver* contextReceiver;
    IConfigurable2* configurable2;
    const std::uint8_t* data;
    std::uint64_t size;
  };

  NTSTATUS Initialize(Com::IComponentManager* manager, void* capability, void* context,
                      const _EVENTBUS_CONFIGURATION* bus, std::uint32_t singletonCount, const _CONFIGURABLE* singletons,
                      const _EVENT_INFO_MANIFEST* manifest, _AGENT_CONFIGURATION* agent);
  NTSTATUS InitializeThrowContexts();
  NTSTATUS InitializeQueues();
  NTSTATUS CreateSingletons(Com::IComponentManager* manager, void* capability, void* context, std::uint32_t count);
  NTSTATUS CreateServices(Com::IComponentManager* manager, void* capability, void* context);
  NTSTATUS CreateReceivers();
  NTSTATUS CreateFilters();
  NTSTATUS CreateSources();
  void ReleaseComponents();
  NTSTATUS FindManifestEvent(_QV_EVENT_TYPE type, ConfigurationManager::EventEntry* out) const;
  // The last reference is gone: destroys the bus, or, inside a dispatch of it on this thread, finalizes
  // it and leaves its destruction to the thread's outermost throw.
  void DestroyOrDefer();
  std::uint32_t TakeReference() { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Drops `count` references and gives the count left; the caller destroys the bus at 0. A drop that
  // leaves one reference while an owner waits (of any bus) wakes the owners. The drop and the look at
  // the waiting owners are both sequentially consistent, as are the owner's count of itself and its look
  // at the references: either the owner sees this drop, or this drop sees the owner and wakes it. The
  // wake-up uses only process-wide objects, never the bus, which the owner may destroy once it is alone.
  std::uint32_t DropReference(std::uint32_t count = 1) {
    const std::uint32_t left = references_.fetch_sub(count, std::memory_order_seq_cst) - count;
    if (left == 1 && waitingOwners.load(std::memory_order_seq_cst) != 0) WakeOwners();
    return left;
  }
  static void WakeOwners();
  static inline std::atomic<std::uint32_t> waitingOwners{0};
  // A main queue worker gives the references of the entries it has run back a batch at a time, once
  // it has run kPutOffReleases of them or runs out of items, instead of one contended decrement per
  // entry. The bus then lives on a little after its last entry ran, never less.
  static void PutOffRelease(EventBus* bus);
  static void GiveBackPutOff();
  // Finalization on a main queue worker inside a queued delivery: keeps that delivery's receiver until
  // the delivery returns.
  void KeepDeliveringReceiver();

  // Dispatch (ThrowDispatch.cpp).
  // The program of a thrown event and its type, or null when the bus is not dispatching or no program
  // routes the type.
  const EventTypeRecord* ProgramOf(IEvent* event, std::uint32_t* type) const;
  // A fresh context in `block` (from the context list when `pooled`, else in the thrower's frame) for an
  // event with a program, owned by `owner`.
  ThrowContext* NewContext(void* block, bool pooled, IEvent* event, const EventTypeRecord* record, const void* owner);
  // The same in a block of the context list; null when none can be had.
  ThrowContext* NewPooledContext(IEvent* event, const EventTypeRecord* record, const void* owner);
  // Runs `event` to completion on this thread. `root` is the thread's root context on this bus (null:
  // this throw becomes it); `fromAsyncQueue` when an asynchronous queue's worker throws it.
  // `refused`, when given, is set instead of releasing an event refused because the bus is retiring.
  // No exception crosses it: one escaping a filter, a receiver or an event ends the process here, since
  // unwinding would leave the thread's root (possibly in this frame) in the root table.
  void ThrowNow(IEvent* event, ThrowContext* root, bool fromAsyncQueue, bool* refused = nullptr) noexcept;
  // QVThrow from within a dispatch on this thread (`root`): the event waits as a child of the context
  // on top.
  void ThrowChild(ThrowContext* root, IEvent* event);
  void FreeContext(ThrowContext* context);
  // FreeContext but for the event: answers the event whose reference the caller now gives back (null
  // when a queue entry has it).
  IEvent* FreeContextButEvent(ThrowContext* context);
  // Frees the children a context never ran and the queue entries it never handed off.
  void DropPending(ThrowContext* context);
  // The hold of a thread's outermost throw (kNoHold once the bus takes no new throws), and its
  // release. Finalization waits out both kinds: the thread's own slots and the rundown.
  std::int8_t TakeThrowHold();
  void GiveThrowHold(std::int8_t hold);
  // Frees a thread's root context and gives up the throw hold it carries, if any.
  void FreeRoot(ThrowContext* root);
  void RunContexts(ThrowContext* root, ThrowContext* current, const void* owner);
  // RunContexts for a context pushed on a running dispatch (kept out of line: RunContexts is inlined
  // into the outermost throw).
  void RunNested(ThrowContext* root, ThrowContext* current, const void* owner);
  // Runs a context's state machine until it is done (true) or events thrown from a callout wait as its
  // children (false).
  bool Advance(ThrowContext* context);
  void QueueTarget(ThrowContext* context, std::uint16_t targetIndex);
  QueueEntry* NewQueueEntry();
  // NewQueueEntry that waits for an entry on a patient thread (PatientThrows); null elsewhere, once the
  // wait is given up, or when the pool itself is out.
  QueueEntry* WaitForQueueEntry();
  void FreeQueueEntry(QueueEntry* entry);
  // The giving back of an entry, when a room waiter is armed: wakes the waiters once the count is down
  // to their mark.
  void WakeRoomWaitersIfRoom();
  // Counts a delivery that was skipped.
  void CountSkippedDelivery();

  // Tables read from the configuration; read-only after initialisation.
  ConfigurationManager::ConfigReader reader_{nullptr, 0};
  ConfigurationManager::RootRecord root_{};
  bool hasManifest_ = false;
  DispatchTables tables_;
  const std::uint8_t* description_ = nullptr;
  _AGENT_CONFIGURATION* agent_ = nullptr;

  std::unique_ptr<ReceiverRecord[]> receivers_;
  std::uint32_t receiverCount_ = 0;
  std::unique_ptr<FilterRecord[]> filters_;
  std::uint32_t filterCount_ = 0;
  std::unique_ptr<SourceRecord[]> sources_;
  std::uint32_t sourceCount_ = 0;
  std::unique_ptr<ServiceRecord[]> services_;
  std::uint32_t serviceCount_ = 0;
  std::unique_ptr<IComponent*[]> singletons_;
  std::uint32_t singletonCount_ = 0;
  PendingConfiguration* pending_ = nullptr;

  QV_EVENT stopEvent_{};
  bool stopEventCreated_ = false;
  std::atomic<bool> stopping_{false};
  bool active_ = false;
  bool setActive_ = false;
  bool initialized_ = false;
  bool finalized_ = false;
  _QV_CALLBACK* tracing_ = nullptr;

  // Throw contexts and queues.
  std::atomic<bool> dispatching_{false};  // tables and components usable by throws
  // Each thread's outermost throw holds the bus up (nested ones run inside it; the asynchronous queues'
  // workers are joined instead), in a slot of the thread's own (QvThreadHolds) or, failing one, in this
  // rundown; QVAsyncEventThrow holds the rundown while it queues. Finalization waits both out before it
  // takes the queues, tables and components away. Once the bus is stopping no new hold is given out.
  QV_RUNDOWN_REF throws_{0};
  RootTable roots_;
  LOOKASIDE_LIST_EX contextList_{};
  bool contextListReady_ = false;
  std::size_t contextSize_ = 0;  // of a context block, with its cursor stack and bitmaps
  ThrowContextOffsets offsets_;
  std::uint32_t cursorCapacity_ = 0, targetWords_ = 0, filterWords_ = 0, bitmapWords_ = 0;
  LOOKASIDE_LIST_EX entryList_{};
  bool entryListReady_ = false;
  BusQueue mainQueue_;
  BusQueue asyncQueues_[2];
  // Written only when a delivery is skipped, so on a line of its own, away from the tables every throw
  // reads.
  alignas(64) std::atomic<std::uint64_t> skipped_{0};
  // Orders a waiter's arming before its look at the count, and the count given back before the look at
  // the flag: either the waiter sees the entry back or the giving back sees the waiter.
  static void FullFence() noexcept {
#if defined(__SANITIZE_THREAD__)
    // g++ refuses fences under ThreadSanitizer, which does not model them: a sequentially consistent
    // read-modify-write, a full barrier on every target the sanitizer runs on, stands in.
    thread_local std::atomic<int> stand;
    stand.fetch_add(0, std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
  }
  // A room waiter's mark (the highest of those waiting), and whether a wake-up is owed: set by a waiter
  // before it sleeps, taken by the first giving back that finds the count at the mark.
  std::atomic<std::size_t> roomMark_{0};
  std::atomic<bool> roomArmed_{false};

  // The bus's references (the component base's own count stays at one, unused).
  alignas(64) std::atomic<std::uint32_t> references_{1};
};

}  // namespace EventBus
