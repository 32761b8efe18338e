#include "Source/Engine/DnsParsing/DnsParsingActor.h"

#include <cstring>

#include "NtCompat/SizedBuffer.h"
#include "NtCompat/UnicodeString.h"
#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/Events/EventTime.h"
#include "Source/Core/Events/PopulateEvent.h"
#include "Source/Core/Strings/Utf.h"
#include "Source/Engine/DnsParsing/DnsQuestions.h"

namespace Actors {
namespace {

// Throws one request event for `question`. The name is converted from UTF-8; a name that is not valid
// UTF-8, or that holds a NUL byte (which would cut the reported name short), is refused.
NTSTATUS ThrowRequest(void* configurationContext, IEventBus* bus, IEvent* event, const Dns::Question& question) {
  char16_t wide[Dns::kNameBufferSize];
  std::size_t units = 0;
  if (std::memchr(question.name, '\0', question.nameLength) != nullptr ||
      !NT_SUCCESS(QvUtf8ToUtf16(question.name, question.nameLength, wide, Dns::kNameBufferSize, &units))) {
    return STATUS_UNSUCCESSFUL;
  }
  UNICODE_STRING name{static_cast<std::uint16_t>(units * sizeof(char16_t)), static_cast<std::uint16_t>(sizeof wide),
                      wide};

  const auto* processId =
      static_cast<const std::uint64_t*>(event->GetFieldPointer(DnsParsingActor::kContextProcessIdField));
  const std::uint64_t pid = processId != nullptr ? *processId : 0;
  const std::uint64_t threadId = 0;
  const auto timeStamp = static_cast<std::int64_t>(Events::CurrentFileTime());
  const std::uint16_t type = question.type;

  IPopulateEvent* populator = nullptr;
  NTSTATUS status = Events::PopulateEvent::CreatePopulator(configurationContext, &populator);
  if (!NT_SUCCESS(status)) return status;
  IEvent* request = nullptr;
  status = populator->FastPopulate(
      DnsParsingActor::kDnsRequestType, bus, &request, int{DnsParsingActor::kContextProcessIdField}, &pid,
      int{DnsParsingActor::kContextThreadIdField}, &threadId, int{DnsParsingActor::kContextTimeStampField}, &timeStamp,
      int{DnsParsingActor::kRequestTypeField}, &type, int{DnsParsingActor::kDomainNameField}, &name, 0);
  populator->Release();
  if (!NT_SUCCESS(status)) return status;
  bus->QVThrow(request);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS DnsParsingActor::CreateInstance(void* context, IComponent** out) {
  return ActivatableClass<DnsParsingActor, kActivationOrdinaryInitialize>::CreateInstance(context, out);
}

NTSTATUS DnsParsingActor::Initialize() {
  active_.store(true, std::memory_order_release);
  return STATUS_SUCCESS;
}

NTSTATUS DnsParsingActor::ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t) {
  if (!active_.load(std::memory_order_acquire) || context == nullptr || context->Bus == nullptr || event == nullptr) {
    return STATUS_SUCCESS;
  }
  const std::uint16_t base = event->GetEventType() & 0xFFFF;
  if (base != kNetworkDataIp4BaseId && base != kNetworkDataIp6BaseId) return STATUS_SUCCESS;
  return ParseEvent(context->Bus, event);
}

NTSTATUS DnsParsingActor::ParseEvent(IEventBus* bus, IEvent* event) {
  if (bus->IsEventNeeded(kDnsRequestType) != STATUS_QV_EVENT_NEEDED) return STATUS_SUCCESS;
  const auto* direction = static_cast<const std::uint8_t*>(event->GetFieldPointer(kConnectionDirectionField));
  if (direction == nullptr || *direction != kOutbound) return STATUS_SUCCESS;
  const auto* payload = static_cast<const _SIZED_BUFFER*>(event->GetFieldPointer(kDnsDataField));
  if (payload == nullptr || payload->Buffer == nullptr || payload->Length == 0 || payload->Length > kMaxPayload) {
    return STATUS_INVALID_PARAMETER;
  }

  Dns::ParserState state;
  Dns::Question question;
  NTSTATUS status;
  do {
    status = Dns::ParseData(payload->Buffer, payload->Length, &state, &question);
    if (!NT_SUCCESS(status)) return status;
    if (question.type == kTypeA || question.type == kTypeAaaa) {
      const NTSTATUS thrown = ThrowRequest(GetConfigurationContext(), bus, event, question);
      if (!NT_SUCCESS(thrown)) return thrown;
    }
  } while (status == STATUS_MORE_ENTRIES);
  return STATUS_SUCCESS;
}

}  // namespace Actors
