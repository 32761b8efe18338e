#include "Source/Engine/Quarantine/QuarantineActor.h"

#include <unistd.h>

#include <new>

#include "Source/Core/Events/PopulateEvent.h"
#include "Source/Core/Quarantine/QuarantineStore.h"
#include "Source/Core/Quarantine/QuarantineVolumes.h"

namespace Actors {

namespace {

// Field ids.
constexpr std::uint16_t kContextTimeStamp = 1;
constexpr std::uint16_t kContextProcessId = 2;
constexpr std::uint16_t kContextThreadId = 3;
constexpr std::uint16_t kStatus = 4;
constexpr std::uint16_t kImageFileName = 13;
constexpr std::uint16_t kSha256HashData = 46;
constexpr std::uint16_t kTreeId = 72;
constexpr std::uint16_t kPatternId = 74;
constexpr std::uint16_t kPrimaryModule = 80;
constexpr std::uint16_t kVolumeMountPoint = 388;
constexpr std::uint16_t kCloudRequestId = 600;
constexpr std::uint16_t kQuarantinedFileActionField = 721;
constexpr std::uint16_t kQuarantinedFileStateField = 722;
constexpr std::uint16_t kQuarantinedFileName = 723;
constexpr std::uint16_t kNormalizedPath = 769;
constexpr std::uint16_t kQuarantinedFileExtendedState = 852;
constexpr std::uint16_t kVolumeMediaEjectable = 930;
constexpr std::uint16_t kVolumeMediaRemovable = 933;
constexpr std::uint16_t kVolumeMediaWritable = 937;
constexpr std::uint16_t kVolumeIsNetwork = 938;
constexpr std::uint16_t kQuarantineDisposition = 1123;

template <typename T>
const T* FieldOf(IEvent* event, std::uint16_t id) {
  return static_cast<const T*>(event->GetFieldPointer(id));
}

// Builds one event field by field; a field given as null is left unset. Throws it when it completes.
class Builder {
 public:
  Builder(void* context, IEventBus* bus, _QV_EVENT_TYPE type) : bus_(bus) {
    status_ = Events::PopulateEvent::CreatePopulator(context, &populator_);
    if (NT_SUCCESS(status_)) status_ = populator_->SetEventType(type, bus);
  }
  ~Builder() {
    if (populator_ != nullptr) populator_->Release();
  }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  Builder& Set(std::uint16_t id, const void* value) {
    if (NT_SUCCESS(status_) && value != nullptr) status_ = populator_->SetFieldData(id, value);
    return *this;
  }
  // Completes and throws the event; the builder's status.
  NTSTATUS Throw() {
    IEvent* event = nullptr;
    if (NT_SUCCESS(status_)) status_ = populator_->EventCompleted(&event);
    if (NT_SUCCESS(status_) && event != nullptr) bus_->QVThrow(event);  // the bus takes the reference
    return status_;
  }
  NTSTATUS status() const { return status_; }

 private:
  IEventBus* bus_;
  IPopulateEvent* populator_ = nullptr;
  NTSTATUS status_ = STATUS_SUCCESS;
};

NTSTATUS SaveVolumeData(IEvent* event) {
  return ::SaveVolumeData({FieldOf<UNICODE_STRING>(event, kVolumeMountPoint),
                           FieldOf<std::uint8_t>(event, kVolumeMediaWritable),
                           FieldOf<std::uint8_t>(event, kVolumeIsNetwork),
                           FieldOf<std::uint8_t>(event, kVolumeMediaRemovable),
                           FieldOf<std::uint8_t>(event, kVolumeMediaEjectable)});
}

}  // namespace

NTSTATUS QuarantineActor::CreateInstance(void* context, IComponent** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  auto* actor = new (std::nothrow) QuarantineActor(context);
  if (actor == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *out = actor->AsComponent();
  return STATUS_SUCCESS;
}

NTSTATUS QuarantineActor::ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t) {
  if (context == nullptr || event == nullptr) return STATUS_INVALID_PARAMETER;
  IEventBus* bus = context->Bus;
  switch (static_cast<std::uint16_t>(event->GetEventType() & 0xFFFF)) {
    case kFsVolumeMounted:
      return SaveVolumeData(event);
    case kFsVolumeUnmounted:
      return ReleaseVolumeData(FieldOf<UNICODE_STRING>(event, kVolumeMountPoint));
    case kQuarantineFile:
      return QuarantineFile(bus, event);
    case kQuarantinedFileAction:
      return QuarantinedFileAction(bus, event);
    case kQuarantineRundown:
      return QuarantineRundown(bus);
    default:
      return STATUS_SUCCESS;
  }
}

NTSTATUS QuarantineActor::ThrowQuarantinedFileStateEvent(IEventBus* bus, const QUARANTINE_INFO* record) {
  const std::uint32_t state = record->State;
  const auto status = static_cast<std::uint32_t>(record->Status);
  const auto time = static_cast<std::int64_t>(record->StateTime);
  const std::uint16_t detail = record->Detail;
  return Builder(GetConfigurationContext(), bus, kQuarantinedFileStateV2)
      .Set(kSha256HashData, &record->Hash)
      .Set(kImageFileName, &record->OriginalPath)
      .Set(kQuarantinedFileName, &record->DataFilePath)
      .Set(kQuarantinedFileStateField, &state)
      .Set(kStatus, &status)
      .Set(kContextTimeStamp, &time)
      .Set(kQuarantinedFileExtendedState, &detail)
      .Throw();
}

NTSTATUS QuarantineActor::ThrowStates(IEventBus* bus, const QUARANTINE_INFO* list) {
  NTSTATUS result = STATUS_SUCCESS;
  for (const QUARANTINE_INFO* r = list; r != nullptr; r = NextQuarantineInfo(list, r)) {
    const NTSTATUS status = ThrowQuarantinedFileStateEvent(bus, r);
    if (!NT_SUCCESS(status) && NT_SUCCESS(result)) result = status;
  }
  return result;
}

NTSTATUS QuarantineActor::QuarantineFile(IEventBus* bus, IEvent* event) {
  const auto* hash = FieldOf<SIZED_BUFFER>(event, kSha256HashData);
  if (hash == nullptr) return STATUS_UNSUCCESSFUL;
  const auto* path = FieldOf<UNICODE_STRING>(event, kNormalizedPath);
  if (path == nullptr) return STATUS_INVALID_PARAMETER;

  // The attributes and the bytes are read through one descriptor opened without following a link.
  int descriptor = -1;
  std::uint8_t attributes[kQuarantineUnixAttributesSize];
  NTSTATUS status = QuarantineOpenOriginal(path, &descriptor, attributes);
  if (!NT_SUCCESS(status)) return status;
  QUARANTINE_INFO* record = nullptr;
  std::uint16_t detail = 0;
  status = QuarantineOpenedFile(descriptor, path, hash, &record, &detail, sizeof attributes, attributes);
  close(descriptor);
  if (!NT_SUCCESS(status)) return status;

  const std::uint32_t quarantineStatus = 0;
  Builder local(GetConfigurationContext(), bus, kLocalQuarantinedFileV5);
  if (!NT_SUCCESS(local.status())) {
    FreeQuarantineInfoList(record);
    return local.status();
  }
  (void)local.Set(kSha256HashData, hash)
      .Set(kImageFileName, path)
      .Set(kPrimaryModule, event->GetFieldPointer(kPrimaryModule))
      .Set(kContextTimeStamp, event->GetFieldPointer(kContextTimeStamp))
      .Set(kContextProcessId, event->GetFieldPointer(kContextProcessId))
      .Set(kContextThreadId, event->GetFieldPointer(kContextThreadId))
      .Set(kStatus, &quarantineStatus)
      .Set(kTreeId, event->GetFieldPointer(kTreeId))
      .Set(kCloudRequestId, event->GetFieldPointer(kCloudRequestId))
      .Set(kQuarantinedFileExtendedState, &detail)
      .Set(kQuarantineDisposition, event->GetFieldPointer(kQuarantineDisposition))
      .Set(kPatternId, event->GetFieldPointer(kPatternId))
      .Throw();
  status = ThrowQuarantinedFileStateEvent(bus, record);
  FreeQuarantineInfoList(record);
  return status;
}

NTSTATUS QuarantineActor::QuarantinedFileAction(IEventBus* bus, IEvent* event) {
  const auto* action = FieldOf<std::uint32_t>(event, kQuarantinedFileActionField);
  const auto* hash = FieldOf<SIZED_BUFFER>(event, kSha256HashData);
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  std::uint32_t target = 0;
  if (action != nullptr && hash != nullptr && *action >= 1 && *action <= 3) {
    constexpr std::uint32_t kTargets[] = {0, QuarantineStateReleased, QuarantineStateDeleted,
                                          QuarantineStateUnwhitelisted};
    target = kTargets[*action];
    status = ActOnQuarantinedFiles(bus, hash, *action);
  }
  const auto result = static_cast<std::uint32_t>(status);
  (void)Builder(GetConfigurationContext(), bus, kQuarantineActionResultV1)
      .Set(kSha256HashData, hash)
      .Set(kQuarantinedFileStateField, &target)
      .Set(kStatus, &result)
      .Set(kCloudRequestId, event->GetFieldPointer(kCloudRequestId))
      .Throw();
  return status;
}

NTSTATUS QuarantineActor::ActOnQuarantinedFiles(IEventBus* bus, const SIZED_BUFFER* hash, std::uint32_t action) {
  QUARANTINE_INFO* list = nullptr;
  NTSTATUS status = GetQuarantinedFiles(hash, nullptr, &list);
  if (!NT_SUCCESS(status)) return status;
  if (list == nullptr) return STATUS_INVALID_PARAMETER;
  switch (action) {
    case 1:
      status = ReleaseQuarantinedFiles(list);
      break;
    case 2:
      status = DeleteQuarantinedFiles(list);
      break;
    default:
      (void)UnwhitelistQuarantinedFiles(list);
      status = STATUS_SUCCESS;
      break;
  }
  (void)ThrowStates(bus, list);
  FreeQuarantineInfoList(list);
  return status;
}

NTSTATUS QuarantineActor::QuarantineRundown(IEventBus* bus) {
  NTSTATUS result = STATUS_SUCCESS;
  QUARANTINE_INFO* old = nullptr;
  NTSTATUS status = GetQuarantinedFiles(nullptr, &maximumAge_, &old);
  if (NT_SUCCESS(status) && old != nullptr) {
    (void)PurgeQuarantinedFiles(old);
    result = ThrowStates(bus, old);
  }
  FreeQuarantineInfoList(old);
  QUARANTINE_INFO* all = nullptr;
  status = GetQuarantinedFiles(nullptr, nullptr, &all);
  if (NT_SUCCESS(status)) {
    const NTSTATUS thrown = ThrowStates(bus, all);
    if (NT_SUCCESS(result)) result = thrown;
  }
  FreeQuarantineInfoList(all);
  return NT_SUCCESS(result) ? status : result;
}

}  // namespace Actors
