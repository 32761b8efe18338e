#include "Source/Engine/Update/UpdateActor.h"

#include "NtCompat/SizedBuffer.h"
#include "NtCompat/UnicodeString.h"
#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/Events/PopulateEvent.h"
#include "Source/Core/Strings/Utf.h"
#include "Source/Engine/Update/ManifestFile.h"
#include "Source/Engine/Update/ManifestFormat.h"
#include "Source/Engine/Update/SensorUpdate.h"

#include <optional>
#include <string>
#include <vector>

namespace Actors {
namespace {

using namespace Update;

// The UTF-8 text of a counted-string field; nullopt when missing, malformed or longer than 519 bytes.
std::optional<std::string> NameField(IEvent* event, std::uint16_t field) {
  const auto* name = static_cast<const UNICODE_STRING*>(event->GetFieldPointer(field));
  if (name == nullptr || (name->Length != 0 && name->Buffer == nullptr)) return std::nullopt;
  char buffer[kMaxTargetNameBytes];
  std::size_t written = 0;
  if (!NT_SUCCESS(QvUtf16ToUtf8(reinterpret_cast<const char16_t*>(name->Buffer), name->Length / sizeof(char16_t),
                                buffer, sizeof buffer, &written))) {
    return std::nullopt;
  }
  return std::string(buffer, written);
}

std::optional<std::uint32_t> U32Field(IEvent* event, std::uint16_t field) {
  const auto* value = static_cast<const std::uint32_t*>(event->GetFieldPointer(field));
  if (value == nullptr) return std::nullopt;
  return *value;
}

// A manifest text as a counted UTF-16 string held in `storage`.
NTSTATUS Wide(std::string_view text, std::u16string* storage, UNICODE_STRING* out) {
  std::size_t units = 0;
  NTSTATUS status = QvUtf8ToUtf16(text.data(), text.size(), nullptr, 0, &units);
  if (!NT_SUCCESS(status) && status != STATUS_BUFFER_TOO_SMALL) return status;
  if ((units + 1) * sizeof(char16_t) > 0xFFFF) return STATUS_NAME_TOO_LONG;
  storage->assign(units + 1, u'\0');
  status = QvUtf8ToUtf16(text.data(), text.size(), storage->data(), storage->size(), &units);
  if (!NT_SUCCESS(status)) return status;
  out->Length = static_cast<std::uint16_t>(units * sizeof(char16_t));
  out->MaximumLength = static_cast<std::uint16_t>(storage->size() * sizeof(char16_t));
  out->Buffer = reinterpret_cast<decltype(out->Buffer)>(storage->data());
  return STATUS_SUCCESS;
}

_SIZED_BUFFER Sized(std::span<const std::uint8_t> bytes) {
  return _SIZED_BUFFER{static_cast<std::uint32_t>(bytes.size()), const_cast<std::uint8_t*>(bytes.data())};
}

}  // namespace

NTSTATUS UpdateActor::CreateInstance(void* context, IComponent** out) {
  return ActivatableClass<UpdateActor, kActivationOrdinaryInitialize>::CreateInstance(context, out);
}

NTSTATUS UpdateActor::Initialize() {
  active_.store(true, std::memory_order_release);
  return STATUS_SUCCESS;
}

NTSTATUS UpdateActor::ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t) {
  if (!active_.load(std::memory_order_acquire) || context == nullptr || context->Bus == nullptr || event == nullptr) {
    return STATUS_SUCCESS;
  }
  if (context->Bus->IsBusStopping()) runner_->Stop();  // no update starts on a bus that is stopping
  if ((event->GetEventType() & 0xFFFF) == kManifestDownloadCompleteBaseId) return ManifestStep(context->Bus, event);
  return CompletionStep(event);
}

NTSTATUS UpdateActor::ManifestStep(IEventBus* bus, IEvent* event) {
  const std::optional<std::string> name = NameField(event, kTargetFileNameField);
  const std::optional<std::uint32_t> status = U32Field(event, kStatusField);
  if (!name || !status || static_cast<std::int32_t>(*status) < 0) return STATUS_UNSUCCESSFUL;

  std::vector<std::uint8_t> image;
  NTSTATUS result = ReadManifestFromFile(*name, 2, &image);
  if (!NT_SUCCESS(result)) return result;
  ManifestView view(image);
  std::vector<std::uint32_t> completionIds;
  std::vector<std::size_t> records;
  for (std::size_t i = 0; i < view.RecordCount(); ++i) {
    if ((view.Flags(i) & kRecordFlagDownload) == 0) continue;
    completionIds.push_back(view.CompletionEventId(i));
    records.push_back(i);
  }
  const std::uint32_t generation = sensorUpdate_.Begin(completionIds);
  if (generation == 0) return STATUS_SUCCESS;
  for (std::size_t j = 0; j < records.size(); ++j) {
    result = ThrowRequest(bus, image, records[j], MakeCookie(generation, static_cast<std::uint16_t>(j)));
    if (!NT_SUCCESS(result)) {
      sensorUpdate_.Abandon(generation);
      return result;
    }
    if (!sensorUpdate_.IsCurrent(generation)) break;  // a newer manifest (or a failed download) took over
  }
  return STATUS_SUCCESS;
}

NTSTATUS UpdateActor::ThrowRequest(IEventBus* bus, std::span<const std::uint8_t> manifest, std::size_t record,
                                   std::uint32_t cookie) {
  ManifestView view(manifest);
  std::u16string serverText, pathText, targetText;
  UNICODE_STRING server{}, path{}, target{};
  NTSTATUS status = Wide(view.Text(record, kServer), &serverText, &server);
  if (NT_SUCCESS(status)) status = Wide(view.Text(record, kPath), &pathText, &path);
  if (NT_SUCCESS(status)) status = Wide(view.Text(record, kTargetName), &targetText, &target);
  if (!NT_SUCCESS(status)) return status;
  const std::uint16_t port = view.Port(record);
  const std::uint32_t completionId = view.CompletionEventId(record);
  _SIZED_BUFFER encrypted = Sized(view.Blob(record, kEncryptedSha256));
  _SIZED_BUFFER plaintext = Sized(view.Blob(record, kPlaintextSha256));
  _SIZED_BUFFER key = Sized(view.Blob(record, kSymmetricKey));
  _SIZED_BUFFER iv = Sized(view.Blob(record, kInitializationVector));

  IPopulateEvent* populator = nullptr;
  status = Events::PopulateEvent::CreatePopulator(GetConfigurationContext(), &populator);
  if (!NT_SUCCESS(status)) return status;
  IEvent* request = nullptr;
  status = populator->FastPopulate(
      kLfoDownloadType, bus, &request, int{kDownloadServerField}, &server, int{kDownloadPortField}, &port,
      int{kDownloadPathField}, &path, int{kTargetFileNameField}, &target, int{kCompletionEventIdField}, &completionId,
      int{kEncryptedSha256Field}, &encrypted, int{kPlaintextSha256Field}, &plaintext, int{kSymmetricKeyField}, &key,
      int{kInitializationVectorField}, &iv, int{kIdField}, &cookie, 0);
  populator->Release();
  if (!NT_SUCCESS(status)) return status;
  bus->QVThrow(request);
  return STATUS_SUCCESS;
}

NTSTATUS UpdateActor::CompletionStep(IEvent* event) {
  const std::optional<std::uint32_t> cookie = U32Field(event, kIdField);
  if (!cookie) return STATUS_UNSUCCESSFUL;
  const std::optional<std::uint8_t> index = ProcessorIndexOfCookie(*cookie);
  if (!index || *index != 0) return STATUS_UNSUCCESSFUL;
  const std::optional<std::uint32_t> status = U32Field(event, kStatusField);
  const std::optional<std::string> name = NameField(event, kTargetFileNameField);
  Completion completion{*cookie, event->GetEventType(),
                        status ? std::optional<std::int32_t>(static_cast<std::int32_t>(*status)) : std::nullopt,
                        name ? std::optional<std::string_view>(*name) : std::nullopt};
  std::optional<DownloadState> finished;
  const NTSTATUS result = sensorUpdate_.Complete(completion, &finished);
  if (!NT_SUCCESS(result) || !finished) return result;
  return runner_->Start(std::move(*finished)) ? STATUS_SUCCESS : STATUS_TOO_LATE;
}

}  // namespace Actors
