#include "Source/Engine/Quarantine/QuarantineActor.h"

#include <unistd.h>

#include <memory>
#include <new>
#include <utility>

#include "NtCompat/ListEntry.h"
#include "Source/Core/Component/ComponentManager.h"
#include "Source/Core/Events/PopulateEvent.h"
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
  return ::SaveVolumeData(
      {FieldOf<UNICODE_STRING>(event, kVolumeMountPoint), FieldOf<std::uint8_t>(event, kVolumeMediaWritable),
       FieldOf<std::uint8_t>(event, kVolumeIsNetwork), FieldOf<std::uint8_t>(event, kVolumeMediaRemovable),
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

struct QuarantineActor::LeaseOpened {
  LIST_ENTRY link;
  IEvent* event;  // a reference of its own
  PathWalk::Fd file;
};

QuarantineActor::~QuarantineActor() {
  // No lease wait hands anything over after Stop; the worker ends after the quarantine it runs and hands
  // back the ones queued behind it.
  leaseWaits_.Stop();
  delete finisher_;
  for (auto& [number, event] : waitingForLease_) event->Release();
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
  int leased = -1;
  std::uint8_t attributes[kQuarantineUnixAttributesSize];
  const NTSTATUS status = QuarantineOpenOriginal(path, &descriptor, attributes, &leased);
  if (leased >= 0) return WaitForLease(event, PathWalk::Fd(leased)) ? STATUS_PENDING : status;
  if (!NT_SUCCESS(status)) return status;
  const NTSTATUS quarantined = QuarantineOpened(bus, event, descriptor, attributes);
  close(descriptor);
  return quarantined;
}

bool QuarantineActor::WaitForLease(IEvent* event, PathWalk::Fd entry) {
  std::uint64_t number = 0;
  {
    std::lock_guard guard(leasedLock_);
    if (finisher_ == nullptr &&
        !NT_SUCCESS(Utils::CreateQueueInstance(&FinishLeased, 1, nullptr, nullptr, this, &finisher_))) {
      return false;
    }
    try {
      number = ++lastLeased_;
      waitingForLease_.emplace(number, event);
    } catch (const std::bad_alloc&) {
      return false;
    }
    event->AddRef();
  }
  // Runs on a waiting thread under the lease waits' lock, never after Stop: only queues the rest.
  auto opened = [this, number](Files::LeaseWaits::Opened file, const struct stat&) {
    IEvent* waiting = nullptr;
    Utils::IQueue* finisher = nullptr;
    {
      std::lock_guard guard(leasedLock_);
      const auto it = waitingForLease_.find(number);
      if (it == waitingForLease_.end()) return;
      waiting = it->second;
      waitingForLease_.erase(it);
      finisher = finisher_;
    }
    // An original that cannot be opened even now is answered as a failed open: nothing is thrown.
    auto* finished = file ? new (std::nothrow) LeaseOpened{{}, waiting, std::move(*file)} : nullptr;
    if (finished == nullptr) {
      waiting->Release();
      return;
    }
    finisher->Enqueue(&finished->link);
  };
  if (leaseWaits_.Open(std::move(entry), std::move(opened))) return true;
  std::lock_guard guard(leasedLock_);
  waitingForLease_.erase(number);
  event->Release();
  return false;
}

void QuarantineActor::FinishLeased(LIST_ENTRY* link, std::uint8_t cancelled, void* context) {
  std::unique_ptr<LeaseOpened> opened(CONTAINING_RECORD(link, LeaseOpened, link));
  // The actor is not touched once the bus is let go: that may have been its last holder.
  if (cancelled == 0) static_cast<QuarantineActor*>(context)->FinishLeased(*opened);
  opened->event->Release();
}

void QuarantineActor::FinishLeased(LeaseOpened& opened) {
  void* bus = nullptr;
  // A configuration that retires fails the look-up: its actor is going, and nothing is quarantined.
  if (testBus_ != nullptr) {
    testBus_->AddRef();
    bus = testBus_;
  } else if (!NT_SUCCESS(GetEventBusByContext(GetConfigurationContext(), IEventBus::kInterfaceId, &bus))) {
    return;
  }
  std::uint8_t attributes[kQuarantineUnixAttributesSize];
  if (NT_SUCCESS(QuarantineOriginalAttributes(opened.file.get(), attributes))) {
    (void)QuarantineOpened(static_cast<IEventBus*>(bus), opened.event, opened.file.get(), attributes);
  }
  static_cast<IEventBus*>(bus)->Release();
}

NTSTATUS QuarantineActor::QuarantineOpened(IEventBus* bus, IEvent* event, int descriptor,
                                           const std::uint8_t (&attributes)[kQuarantineUnixAttributesSize]) {
  const auto* hash = FieldOf<SIZED_BUFFER>(event, kSha256HashData);
  const auto* path = FieldOf<UNICODE_STRING>(event, kNormalizedPath);
  QUARANTINE_INFO* record = nullptr;
  std::uint16_t detail = 0;
  NTSTATUS status = QuarantineOpenedFile(descriptor, path, hash, &record, &detail, sizeof attributes, attributes);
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
