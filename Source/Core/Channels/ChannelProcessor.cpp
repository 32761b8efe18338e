#include "Source/Core/Channels/ChannelProcessor.h"

#include <cstdarg>
#include <cstdio>
#include <new>

#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Component/ComponentManager.h"
#include "Source/Core/Component/InterfacePtr.h"
#include "Source/Core/Events/EventInterfaces.h"
#include "Source/Core/Files/CleanUp.h"
#include "Source/Core/Files/UnicodeStringList.h"
#include "Source/Core/Registry/Registry.h"
#include "Source/Core/Strings/TextForms.h"
#include "Source/Core/Tags/ITagSet.h"

namespace Vuvazariv {
namespace {

constexpr std::uint32_t kCleanUpPrefixChars = 11;  // "C-cccccccc-"

// One consumer's registration under the named callbacks of key 1.
struct Registration {
  std::uint32_t channel;
  IChannelNotification* notification;
  _QV_CALLBACK* callback;
};

void DeliverNotification(std::uint32_t /*key*/, void* context, void* data, QV_RUNDOWN_REF* /*rundown*/) {
  const auto* registration = static_cast<const Registration*>(context);
  const auto* notification = static_cast<const _CHANNEL_NOTIFICATION*>(data);
  if (registration->channel != notification->ChannelId) return;
  // The consumer may unregister from within the call, which frees the registration: nothing of it is
  // touched after the call.
  IChannelNotification* consumer = registration->notification;
  if (notification->Kind == kChannelNotificationProcessingFile) {
    (void)consumer->ProcessingChannelFile(notification->Bus, notification->ChannelId, notification->File,
                                          notification->FileSize);
  } else {
    (void)consumer->ChannelUpToDate(notification->Bus, notification->ChannelId, notification->Version);
  }
}

// The names of the files a clean-up keeps: those the activation applied and those the channel's records
// still name (a delta kept until the files before it arrive).
class KeepList {
 public:
  KeepList() { InitializeListHead(&head_); }
  ~KeepList() { Utils::UnicodeStringListFree(&head_); }
  KeepList(const KeepList&) = delete;
  KeepList& operator=(const KeepList&) = delete;

  void Add(const UNICODE_STRING* name) {
    if (!NT_SUCCESS(Utils::UnicodeStringListAdd(&head_, name))) complete_ = false;
  }
  void AddFile(std::uint32_t channel, std::uint32_t start, std::uint32_t end) {
    ChannelFileNameText name;
    if (NT_SUCCESS(TranslateChannelRecordToUnicodeString(channel, start, end, name.Reset()))) {
      Add(name.Get());
    } else {
      complete_ = false;
    }
  }
  // False once a name could not be kept: a clean-up would then delete a file in use.
  bool Complete() const { return complete_; }
  const LIST_ENTRY* Head() const { return &head_; }

 private:
  LIST_ENTRY head_;
  bool complete_ = true;
};

void CleanUpChannelFiles(std::uint32_t channel, const KeepList& keep) {
  char text[kCleanUpPrefixChars + 1];
  if (std::snprintf(text, sizeof text, "C-%08u-", channel) != static_cast<int>(kCleanUpPrefixChars)) return;
  char16_t wide[kCleanUpPrefixChars];
  for (std::uint32_t i = 0; i < kCleanUpPrefixChars; ++i) wide[i] = static_cast<char16_t>(text[i]);
  const UNICODE_STRING prefix{kCleanUpPrefixChars * 2, kCleanUpPrefixChars * 2, wide};
  (void)Utils::CleanUpQuorvantineFiles(&prefix, keep.Head(), kChannelFileCleanUpAgeSeconds);
}

// True when `file`'s header names channel `channel` and versions `start` to `end`.
bool FileIs(const ChannelFile& file, std::uint32_t channel, std::uint32_t start, std::uint32_t end) {
  return file.Channel() == channel && file.Start() == start && file.End() == end;
}

template <typename T>
const T* EventField(IEvent* event, std::uint16_t fieldId) {
  return static_cast<const T*>(event->GetFieldPointer(fieldId));
}

}  // namespace

ModuleHashKind TagChannelHashKind(std::uint32_t channel) {
  switch (channel) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 16:
    case 7:
    case 8:
    case 18:
      return ModuleHashKind::Sha256;
    case 5:
    case 6:
    case 17:
    case 9:
    case 10:
    case 19:
      return ModuleHashKind::Md5;
    default:
      return ModuleHashKind::None;
  }
}

ChannelProcessor::ChannelProcessor(void* context)
    : QVComponent(context), store_(GetRegistryCallbacks()), configContext_(context) {}

ChannelProcessor::~ChannelProcessor() = default;

NTSTATUS ChannelProcessor::CreateInstance(void* context, IComponent** out) {
  return ActivatableClass<ChannelProcessor, kActivationSingleton>::CreateInstance(context, out);
}

void* ChannelProcessor::GetConfigurationContext() { return configContext_.load(std::memory_order_acquire); }

void ChannelProcessor::SetConfigContext(void* context) { configContext_.store(context, std::memory_order_release); }

NTSTATUS ChannelProcessor::ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t /*parameter*/) {
  if (event == nullptr) return STATUS_INVALID_PARAMETER;
  const std::uint32_t type = event->GetEventType();
  if (type != kChannelDataDownloadCompleteEventId && type != kChannelProcessorRundownEventId) return STATUS_SUCCESS;
  if (context == nullptr || context->Bus == nullptr) return STATUS_INVALID_PARAMETER;
  return type == kChannelDataDownloadCompleteEventId ? HandleDownload(context->Bus, event)
                                                     : HandleRundown(context->Bus, event);
}

NTSTATUS ChannelProcessor::GetAvailableChannelVersion(std::uint32_t channel, std::uint32_t* version) {
  if (version == nullptr) return STATUS_INVALID_PARAMETER;
  *version = 0;
  std::lock_guard guard(lock_);
  Channel* known = nullptr;
  const NTSTATUS status = store_.Load(channel, &known);
  if (!NT_SUCCESS(status)) return status;
  *version = known->AvailableVersion();
  return STATUS_SUCCESS;
}

NTSTATUS ChannelProcessor::SetRequestedChannelVersion(std::uint32_t channel, std::uint32_t version) {
  std::lock_guard guard(lock_);
  Channel* known = nullptr;
  NTSTATUS status = store_.Load(channel, &known);
  if (!NT_SUCCESS(status)) return status;
  const _CHANNEL_RECORD* base = nullptr;
  status = known->RecordFor(0, &base);
  if (!NT_SUCCESS(status) && status != STATUS_NOT_FOUND) return status;
  if (!known->context) known->context = _CHANNEL_CONTEXT{0, 0};
  known->context->RequestedVersion = version;
  return STATUS_SUCCESS;
}

NTSTATUS ChannelProcessor::GetActiveChannelVersion(std::uint32_t channel, std::uint32_t* version) {
  if (version == nullptr) return STATUS_INVALID_PARAMETER;
  std::lock_guard guard(lock_);
  const Channel* known = store_.Find(channel);
  *version = known != nullptr && known->context ? known->context->ActiveVersion : 0;
  return STATUS_SUCCESS;
}

NTSTATUS ChannelProcessor::ActivateChannel(IEventBus* bus, std::uint32_t channel, std::uint32_t* versionReached) {
  if (bus == nullptr || versionReached == nullptr) return STATUS_INVALID_PARAMETER;
  std::lock_guard guard(lock_);
  Channel* known = nullptr;
  const NTSTATUS status = store_.Load(channel, &known);
  if (!NT_SUCCESS(status)) return status;
  return Activate(bus, *known, nullptr, versionReached);
}

NTSTATUS ChannelProcessor::RegisterChannelNotification(std::uint32_t channel, IChannelNotification* notification,
                                                       void** handle) {
  if (notification == nullptr || handle == nullptr) return STATUS_INVALID_PARAMETER;
  *handle = nullptr;
  auto* registration = new (std::nothrow) Registration{channel, notification, nullptr};
  if (registration == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS status = RegisterCallback(QV_CALLBACK_KEY_CHANNEL_NOTIFICATION, &DeliverNotification, registration,
                                           &registration->callback);
  if (!NT_SUCCESS(status)) {
    delete registration;
    return status;
  }
  *handle = registration;
  return STATUS_SUCCESS;
}

NTSTATUS ChannelProcessor::UnregisterChannelNotification(void* handle) {
  if (handle == nullptr) return STATUS_INVALID_PARAMETER;
  auto* registration = static_cast<Registration*>(handle);
  UnregisterCallback(registration->callback);
  delete registration;
  return STATUS_SUCCESS;
}

NTSTATUS ChannelProcessor::HandleDownload(IEventBus* bus, IEvent* event) {
  const auto* status = EventField<std::uint32_t>(event, kStatusField);
  const auto* name = EventField<UNICODE_STRING>(event, kTargetFileNameField);
  const auto* hash = EventField<_SIZED_BUFFER>(event, kSha256HashDataField);
  if (status == nullptr || name == nullptr || hash == nullptr) return STATUS_QV_REQUIRED_FIELD_MISSING;
  if (static_cast<NTSTATUS>(*status) < 0) return static_cast<NTSTATUS>(*status);
  if (hash->Length != kSha256Size || hash->Buffer == nullptr) return STATUS_INVALID_BUFFER_SIZE;

  ChannelFileName named{};
  if (!ParseChannelFileName(name, &named)) return STATUS_INVALID_PARAMETER;
  ChannelFile file;
  const std::span<const std::uint8_t, kSha256Size> expected(hash->Buffer, kSha256Size);
  NTSTATUS result = ReadChannelFile(GetConfigurationContext(), name, expected, &file);
  if (!NT_SUCCESS(result)) return result;
  // The download places each file under the name of its channel and versions; a file whose header
  // says otherwise could never be found again under its record.
  if (!FileIs(file, named.channel, named.start, named.end)) return STATUS_INVALID_PARAMETER;

  std::lock_guard guard(lock_);
  Channel* channel = nullptr;
  if (!NT_SUCCESS(result = store_.Load(file.Channel(), &channel))) return result;
  _CHANNEL_RECORD record{file.Channel(), file.Start(), file.End(), {}};
  std::memcpy(record.Hash, hash->Buffer, kSha256Size);
  if (!NT_SUCCESS(result = store_.Keep(*channel, record))) return result;
  const std::uint32_t active = channel->context ? channel->context->ActiveVersion : 0;
  if (file.Start() == active || (!file.IsTagFile() && file.Start() == 0)) {
    std::uint32_t reached = 0;
    return Activate(bus, *channel, &file, &reached);
  }
  // The file is kept until the files before it arrive: accepted. A channel that has applied nothing
  // yet has no version to ask for (STATUS_NOT_FOUND), which is no failure of the download.
  const NTSTATUS thrown = ThrowVersionRequired(bus, *channel);
  return thrown == STATUS_NOT_FOUND ? STATUS_SUCCESS : thrown;
}

NTSTATUS ChannelProcessor::HandleRundown(IEventBus* bus, IEvent* event) {
  const auto* reason = EventField<std::uint16_t>(event, kChannelRundownReasonField);
  const auto* channelId = EventField<std::uint32_t>(event, kChannelIdField);
  if (reason == nullptr || channelId == nullptr) return STATUS_QV_REQUIRED_FIELD_MISSING;
  std::lock_guard guard(lock_);
  if (*reason == kRundownOneChannel) {
    const Channel* channel = store_.Find(*channelId);
    return channel != nullptr ? ThrowVersionRequired(bus, *channel) : STATUS_NOT_FOUND;
  }
  if (*reason == kRundownFirstFull && !firstRundownPending_) return STATUS_SUCCESS;
  firstRundownPending_ = false;
  // By index: a receiver running on this thread may call back and load a channel, which grows the list.
  for (std::size_t i = 0; i < store_.Channels().size(); ++i) {
    const Channel& channel = *store_.Channels()[i];
    if (channel.context) (void)ThrowVersionRequired(bus, channel);
  }
  return STATUS_SUCCESS;
}

NTSTATUS ChannelProcessor::Activate(IEventBus* bus, Channel& channel, const ChannelFile* arrived,
                                    std::uint32_t* versionReached) {
  std::uint32_t current = channel.context ? channel.context->ActiveVersion : 0;
  // A failed upkeep leaves the path in memory right; its failure is reported once the files are applied.
  NTSTATUS upkeep = STATUS_SUCCESS;
  if (arrived != nullptr && !arrived->IsTagFile()) {
    upkeep = store_.PathUpkeep(channel, arrived->Start(), arrived->End());
  }
  KeepList keep;
  bool applied = false;
  bool restarted = false;
  bool cleanUp = false;
  NTSTATUS status = STATUS_SUCCESS;
  for (;;) {
    const _CHANNEL_RECORD* record = nullptr;
    status = channel.RecordFor(current, &record);
    if (status == STATUS_NOT_FOUND && !applied && !restarted && NT_SUCCESS(channel.RecordFor(0, &record))) {
      // Once per activation: a version beyond the path starts over from the base file.
      restarted = true;
      status = STATUS_SUCCESS;
    }
    if (status == STATUS_NOT_FOUND) {
      status = STATUS_SUCCESS;
      break;
    }
    if (!NT_SUCCESS(status)) return status;  // no notification

    // Copied: the record lives in the channel's list, which a consumer calling back into the processor
    // from its notification could change.
    const _CHANNEL_RECORD wanted = *record;
    ChannelFileNameText name;
    status = TranslateChannelRecordToUnicodeString(channel.Id(), wanted.StartVersion, wanted.EndVersion, name.Reset());
    if (!NT_SUCCESS(status)) break;
    ChannelFile read;
    const ChannelFile* file = arrived;
    if (file == nullptr || !FileIs(*file, channel.Id(), wanted.StartVersion, wanted.EndVersion)) {
      status = ReadChannelFile(GetConfigurationContext(), name.Get(),
                               std::span<const std::uint8_t, kSha256Size>(wanted.Hash), &read);
      if (!NT_SUCCESS(status)) break;
      file = &read;
    }
    // Tags were added when the file was first applied; starting over must not add them again.
    if (restarted && file->IsTagFile()) break;
    if (!FileIs(*file, channel.Id(), wanted.StartVersion, wanted.EndVersion)) {
      status = STATUS_INVALID_PARAMETER;
      break;
    }
    if (file->IsTagFile()) {
      if (!NT_SUCCESS(status = ApplyTagFile(bus, *file))) break;
    } else {
      Notify({channel.Id(), kChannelNotificationProcessingFile, file->Header(), file->Size(), 0, bus});
    }
    if (!channel.context) channel.context = _CHANNEL_CONTEXT{0, 0};
    channel.context->ActiveVersion = file->End();
    keep.Add(name.Get());
    current = file->End();
    if (file->Start() == 0) cleanUp = true;
    applied = true;
  }

  *versionReached = current;
  Notify({channel.Id(), kChannelNotificationUpToDate, nullptr, 0, current, bus});
  (void)ThrowVersionRequired(bus, channel);
  if (cleanUp) {
    for (const ChannelStoreRecord& kept : channel.Records()) {
      keep.AddFile(channel.Id(), kept.record.StartVersion, kept.record.EndVersion);
    }
    if (keep.Complete()) CleanUpChannelFiles(channel.Id(), keep);
  }
  return NT_SUCCESS(status) ? upkeep : status;
}

NTSTATUS ChannelProcessor::ApplyTagFile(IEventBus* bus, const ChannelFile& file) {
  const ModuleHashKind kind = TagChannelHashKind(file.Channel());
  if (kind == ModuleHashKind::None) return STATUS_UNSUCCESSFUL;
  for (const auto& [slot, add] : {std::pair{kAddListSlot, true}, std::pair{kRemoveListSlot, false}}) {
    TagList list;
    if (!GetTagList(file, slot, &list)) continue;
    const NTSTATUS status = ThrowTagList(bus, kind, list, add);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS ChannelProcessor::ThrowTagList(IEventBus* bus, ModuleHashKind kind, const TagList& list, bool add) {
  const bool sha256 = kind == ModuleHashKind::Sha256;
  const std::uint32_t type = sha256 ? (add ? kAddModuleTagsEventId : kRemoveModuleTagsEventId)
                                    : (add ? kAddMd5ModuleTagsEventId : kRemoveMd5ModuleTagsEventId);
  if (list.Count() == 0 || bus->IsEventNeeded(type) != STATUS_QV_EVENT_NEEDED) return STATUS_SUCCESS;
  const int hashField = sha256 ? kSha256HashDataField : kMd5HashDataField;
  void* context = GetConfigurationContext();
  for (std::uint32_t i = 0; i < list.Count(); ++i) {
    const TagListEntry entry = list.Entry(i);
    InterfacePtr<Tags::ITagSet> tagSet;
    NTSTATUS status =
        Com::CreateClassInstance(context, ClassIds::kTagSet, Tags::ITagSet::kInterfaceId, tagSet.Receive());
    if (!NT_SUCCESS(status)) return status;
    if (!NT_SUCCESS(status = tagSet->PopulateByConfig(entry.tagValues))) return status;
    InterfacePtr<Tags::ITagCollection> tags;
    if (!NT_SUCCESS(status =
                        tagSet->ProduceTagCollection(1, reinterpret_cast<Tags::ITagCollection**>(tags.Receive())))) {
      return status;
    }
    const _SIZED_BUFFER hash{static_cast<std::uint32_t>(entry.hash.size()),
                             const_cast<std::uint8_t*>(entry.hash.data())};
    Tags::ITagCollection* collection = tags.Get();
    if (!NT_SUCCESS(status = ThrowEvent(bus, type, hashField, &hash, int{kTagsField}, &collection, 0))) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS ChannelProcessor::ThrowVersionRequired(IEventBus* bus, const Channel& channel) {
  if (!channel.context) return STATUS_NOT_FOUND;
  const std::uint32_t id = channel.Id();
  const std::uint32_t active = channel.context->ActiveVersion;
  const std::uint32_t requested = channel.context->RequestedVersion;
  return ThrowEvent(bus, kChannelVersionRequiredEventId, int{kChannelIdField}, &id, int{kChannelVersionField}, &active,
                    int{kChannelVersionRequiredField}, &requested, 0);
}

NTSTATUS ChannelProcessor::ThrowEvent(IEventBus* bus, std::uint32_t type, ...) {
  InterfacePtr<IPopulateEvent> populator;
  NTSTATUS status = Com::CreateClassInstance(GetConfigurationContext(), ClassIds::kPopulateEvent,
                                             IPopulateEvent::kInterfaceId, populator.Receive());
  if (!NT_SUCCESS(status)) return status;
  IEvent* event = nullptr;
  va_list pairs;
  va_start(pairs, type);
  status = populator->FastPopulateList(type, bus, &event, pairs);
  va_end(pairs);
  if (!NT_SUCCESS(status)) return status;
  bus->QVThrow(event);
  return STATUS_SUCCESS;
}

void ChannelProcessor::Notify(const _CHANNEL_NOTIFICATION& notification) {
  ActivateCallbacks(QV_CALLBACK_KEY_CHANNEL_NOTIFICATION, const_cast<_CHANNEL_NOTIFICATION*>(&notification));
}

}  // namespace Vuvazariv
