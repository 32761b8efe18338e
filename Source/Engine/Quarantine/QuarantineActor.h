#pragma once
// Actors::QuarantineActor (class 0x04000427): connects the quarantine store to the event bus. It
// quarantines the files QuarantineFile events name, applies QuarantinedFileAction requests (release,
// delete, unwhitelist), reports every record on a QuarantineRundown after purging those older than 30
// days, and keeps the store's volume list from FsVolumeMounted and FsVolumeUnmounted. Families are
// recognised by their base id, in every version.

#include <cstdint>

#include "NtCompat/Status.h"
#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/EventBus/IEventBus.h"
#include "Source/Core/Events/EventInterfaces.h"
#include "Source/Core/Quarantine/QuarantineInfo.h"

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
  // ignores it).
  NTSTATUS ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t parameter) override;

  // Builds and throws the QuarantinedFileState event of one record.
  NTSTATUS ThrowQuarantinedFileStateEvent(IEventBus* bus, const QUARANTINE_INFO* record);

 private:
  explicit QuarantineActor(void* context) : QVComponent(context) {}
  ~QuarantineActor() override = default;

  NTSTATUS QuarantineFile(IEventBus* bus, IEvent* event);
  NTSTATUS QuarantinedFileAction(IEventBus* bus, IEvent* event);
  NTSTATUS ActOnQuarantinedFiles(IEventBus* bus, const SIZED_BUFFER* hash, std::uint32_t action);
  NTSTATUS QuarantineRundown(IEventBus* bus);
  NTSTATUS ThrowStates(IEventBus* bus, const QUARANTINE_INFO* list);

  std::uint64_t maximumAge_ = kMaximumAge;
};

}  // namespace Actors
