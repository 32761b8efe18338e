#pragma once
// Actors::QuarantineActor (class 0x04000427): connects the quarantine store to the event bus. It
// quarantines the files QuarantineFile events name, applies QuarantinedFileAction requests (release,
// delete, unwhitelist), reports every record on a QuarantineRundown after purging those older than 30
// days, and keeps the store's volume list from FsVolumeMounted and FsVolumeUnmounted. Families are
// recognised by their base id, in every version.
//
// An original that its owner (or another process) holds a write lease on cannot be opened at once: the
// open waits until the holder gives the lease back or the kernel takes it away (lease-break-time, 45 s
// by default). The bus thread does not wait: the open is handed to Files::LeaseWaits (a few waits per
// file owner, a bounded queue each; an original beyond them is answered as one that cannot be opened),
// and once the file is open the quarantine is finished on a worker of the actor, which throws the same
// events on the bus of the actor's configuration looked up then. A quarantine still waiting when the
// actor goes is dropped, as a request the actor never served.

#include <cstdint>
#include <map>
#include <mutex>

#include "NtCompat/Status.h"
#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/EventBus/IEventBus.h"
#include "Source/Core/Events/EventInterfaces.h"
#include "Source/Core/Files/LeaseWaits.h"
#include "Source/Core/Quarantine/QuarantineInfo.h"
#include "Source/Core/Quarantine/QuarantineStore.h"
#include "Source/Core/WorkQueue/Queue.h"

namespace Actors {

class QuarantineActor final : public QVComponent<IEventReceiver> {
 public:
  // Base ids of the events it takes.
  static constexpr std::uint16_t kFsVolumeMounted = 470;
  static constexpr std::uint16_t kFsVolumeUnmounted = 471;
  static constexpr std::uint16_t kQuarantineFile = 696;
  static constexpr std::uint16_t kQuarantinedFileAction = 698;
  static constexpr std::uint16_t kQuarantineRundown = 705;
  // Events it throws.
  static constexpr _QV_EVENT_TYPE kLocalQuarantinedFileV5 = 0x12800330;
  static constexpr _QV_EVENT_TYPE kQuarantinedFileStateV2 = 0x110002BB;
  static constexpr _QV_EVENT_TYPE kQuarantineActionResultV1 = 0x108002BC;
  // 30 days in 100-ns units.
  static constexpr std::uint64_t kMaximumAge = 25'920'000'000'000ULL;

  // The class table's factory: STATUS_INSUFFICIENT_RESOURCES without memory.
  static NTSTATUS CreateInstance(void* context, IComponent** out);

  // Dispatches on the base id; other events are ignored. The handler's result is returned (the bus
  // ignores it): STATUS_PENDING for a quarantine that waits for a lease on its original.
  NTSTATUS ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t parameter) override;

  // For tests, before the first event: the bus that quarantines which waited for a lease are answered on,
  // in place of the configuration's. Not referenced: the bus holds the actor and outlives it.
  void UseBusForTesting(IEventBus* bus) { testBus_ = bus; }

  // Builds and throws the QuarantinedFileState event of one record.
  NTSTATUS ThrowQuarantinedFileStateEvent(IEventBus* bus, const QUARANTINE_INFO* record);

 private:
  struct LeaseOpened;  // a quarantine whose original was opened once its lease was gone

  explicit QuarantineActor(void* context) : QVComponent(context) {}
  ~QuarantineActor() override;

  NTSTATUS QuarantineFile(IEventBus* bus, IEvent* event);
  // The store's part of the quarantine of `event`'s original, open as `descriptor`, and its events.
  NTSTATUS QuarantineOpened(IEventBus* bus, IEvent* event, int descriptor,
                            const std::uint8_t (&attributes)[kQuarantineUnixAttributesSize]);
  // Hands the open of the leased original `entry` to the lease waits; false when they refuse it.
  bool WaitForLease(IEvent* event, PathWalk::Fd entry);
  // The worker's routine: finishes (or, cancelled, drops) one quarantine whose original was opened.
  static void FinishLeased(LIST_ENTRY* link, std::uint8_t cancelled, void* context);
  void FinishLeased(LeaseOpened& opened);
  NTSTATUS QuarantinedFileAction(IEventBus* bus, IEvent* event);
  NTSTATUS ActOnQuarantinedFiles(IEventBus* bus, const SIZED_BUFFER* hash, std::uint32_t action);
  NTSTATUS QuarantineRundown(IEventBus* bus);
  NTSTATUS ThrowStates(IEventBus* bus, const QUARANTINE_INFO* list);

  std::uint64_t maximumAge_ = kMaximumAge;

  Files::LeaseWaits leaseWaits_;
  std::mutex leasedLock_;
  // The events whose originals wait for their leases, each with a reference of its own, by number.
  std::map<std::uint64_t, IEvent*> waitingForLease_;
  std::uint64_t lastLeased_ = 0;
  Utils::IQueue* finisher_ = nullptr;  // the worker, made at the first leased original
  IEventBus* testBus_ = nullptr;
};

}  // namespace Actors
