#include "Source/Engine/SimpleBlock/SimpleBlockActor.h"

#include <cstring>

#include "NtCompat/SizedBuffer.h"
#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/Events/EventTime.h"
#include "Source/Core/Events/PopulateEvent.h"
#include "Source/Core/Filters/DecisionRecords.h"

namespace Actors {
namespace {

using F = SimpleBlockActor::Fields;

// Marks a valid, undecided record denied; false when the record is invalid or already decided.
bool Deny(std::uint8_t* record, std::size_t length) {
  if (length < SimpleBlockActor::kMinimumRecordSize) return false;
  std::uint16_t size;
  std::memcpy(&size, record + 2, sizeof size);
  const std::uint8_t kind = record[1];
  if (record[0] != SimpleBlockActor::kSignature || (kind != 1 && kind != 2) ||
      size < SimpleBlockActor::kMinimumRecordSize || size > length) {
    return false;
  }
  std::uint8_t* flagsAt = record + (kind == 1 ? 24 : 28);
  std::uint32_t flags;
  std::memcpy(&flags, flagsAt, sizeof flags);
  if ((flags & SimpleBlockActor::kDecided) != 0) return false;
  flags |= SimpleBlockActor::kDecided | SimpleBlockActor::kDeny;
  std::memcpy(flagsAt, &flags, sizeof flags);
  const auto denied = static_cast<std::uint32_t>(STATUS_ACCESS_DENIED);
  std::memcpy(record + 8, &denied, sizeof denied);
  return true;
}

}  // namespace

NTSTATUS SimpleBlockActor::CreateInstance(void* context, IComponent** out) {
  return ActivatableClass<SimpleBlockActor, kActivationOrdinary>::CreateInstance(context, out);
}

NTSTATUS SimpleBlockActor::ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t) {
  if (event == nullptr) return STATUS_SUCCESS;
  const auto* handle = static_cast<const std::uint64_t*>(event->GetFieldPointer(F::kBlockingContext));
  if (handle == nullptr || *handle == 0) return STATUS_SUCCESS;
  bool denied = false;
  if (!Filter::WithDecisionRecord(*handle,
                                  [&](std::uint8_t* record, std::size_t length) { denied = Deny(record, length); })) {
    return STATUS_SUCCESS;
  }
  if (denied && (event->GetEventType() & 0xFFF) != kKextUnloadBaseId && context != nullptr && context->Bus != nullptr) {
    (void)ThrowProcessEvent(context->Bus, event);
  }
  return STATUS_SUCCESS;
}

NTSTATUS SimpleBlockActor::ThrowProcessEvent(IEventBus* bus, IEvent* event) {
  if (bus->IsEventNeeded(kModuleBlockedType) != STATUS_QV_EVENT_NEEDED) return STATUS_UNSUCCESSFUL;
  const void* processId = event->GetFieldPointer(F::kTargetProcessId);
  if (processId == nullptr) return STATUS_INVALID_PARAMETER;
  const _SIZED_BUFFER empty{0, nullptr};
  const void* sha256 = event->GetFieldPointer(F::kSha256);
  const void* md5 = event->GetFieldPointer(F::kMd5);
  const auto timeStamp = static_cast<std::int64_t>(Events::CurrentFileTime());
  const void* sessionId = event->GetFieldPointer(F::kSessionId);
  const void* fileName = event->GetFieldPointer(F::kTargetFileName);

  IPopulateEvent* populator = nullptr;
  NTSTATUS status = Events::PopulateEvent::CreatePopulator(GetConfigurationContext(), &populator);
  if (!NT_SUCCESS(status)) return status;
  IEvent* blocked = nullptr;
  status = populator->SetEventType(kModuleBlockedType, bus);
  if (NT_SUCCESS(status)) {
    status =
        populator->SetFields(F::kTargetProcessId, processId, int{F::kSha256}, sha256 != nullptr ? sha256 : &empty,
                             int{F::kMd5}, md5 != nullptr ? md5 : &empty, int{F::kContextTimeStamp}, &timeStamp, 0);
  }
  // The session and the file name only when the event has them.
  if (NT_SUCCESS(status) && sessionId != nullptr) status = populator->SetFieldData(F::kSessionId, sessionId);
  if (NT_SUCCESS(status) && fileName != nullptr) status = populator->SetFieldData(F::kTargetFileName, fileName);
  if (NT_SUCCESS(status)) status = populator->EventCompleted(&blocked);
  populator->Release();
  if (!NT_SUCCESS(status)) return status;
  bus->QVThrow(blocked);
  return STATUS_SUCCESS;
}

}  // namespace Actors
