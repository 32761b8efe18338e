#include "Source/Core/FileType/FileClassifier.h"

#include <atomic>

#include "NtCompat/SizedBuffer.h"
#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Component/ComponentManager.h"
#include "Source/Core/Component/InterfacePtr.h"
#include "Source/Core/EventBus/IEventBus.h"
#include "Source/Core/Events/EventInterfaces.h"
#include "Source/Core/FileType/ClassifierBlob.h"

namespace Classification {
namespace {

std::atomic<IClassifierBus*> g_classifierBus{nullptr};

// Fields of the add-module-tags event.
constexpr std::uint16_t kFieldSha256HashData = 46;
constexpr std::uint16_t kFieldTags = 337;

NTSTATUS CreateTagSetThroughComponentModel(void* context, Tags::ITagSet** out) {
  return Com::CreateClassInstance(context, ClassIds::kTagSet, Tags::ITagSet::kInterfaceId,
                                  reinterpret_cast<void**>(out));
}

std::atomic<TagSetFactory> g_tagSetFactory{&CreateTagSetThroughComponentModel};

bool IsConfigurationLoaded(std::uint32_t eventType) { return (eventType & 0xFFFF) == kConfigurationLoadedBaseId; }

// One entry: tag set, its collection, the event.
NTSTATUS ThrowEntry(IClassifierBus* bus, void* context, const ClassifierEntry& entry) {
  InterfacePtr<Tags::ITagSet> tagSet;
  NTSTATUS status =
      g_tagSetFactory.load(std::memory_order_acquire)(context, reinterpret_cast<Tags::ITagSet**>(tagSet.Receive()));
  if (!NT_SUCCESS(status)) return status;
  // Validation placed the tag values and everything they point to inside the blob.
  status = tagSet->PopulateByConfig(reinterpret_cast<const _TAG_VALUES*>(entry.tagValues));
  if (!NT_SUCCESS(status)) return status;
  InterfacePtr<Tags::ITagCollection> tags;
  status = tagSet->ProduceTagCollection(1, reinterpret_cast<Tags::ITagCollection**>(tags.Receive()));
  if (!NT_SUCCESS(status)) return status;
  return bus->ThrowAddModuleTags(context, entry.hash, tags.Get());
}

}  // namespace

std::uint32_t EventBusClassifierBus::EventTypeOf(IEvent* event) { return event->GetEventType(); }

NTSTATUS EventBusClassifierBus::ThrowAddModuleTags(void* configurationContext, std::span<const std::uint8_t> hash,
                                                   Tags::ITagCollection* tags) {
  InterfacePtr<IPopulateEvent> populator;
  NTSTATUS status = Com::CreateClassInstance(configurationContext, ClassIds::kPopulateEvent,
                                             IPopulateEvent::kInterfaceId, populator.Receive());
  if (!NT_SUCCESS(status)) return status;
  if (!NT_SUCCESS(status = populator->SetEventType(kAddModuleTagsEventId, bus_))) return status;
  // The populator copies the hash bytes and takes its own reference on the collection.
  const _SIZED_BUFFER hashData{static_cast<std::uint32_t>(hash.size()), const_cast<std::uint8_t*>(hash.data())};
  if (!NT_SUCCESS(status = populator->SetFieldData(kFieldSha256HashData, &hashData))) return status;
  IComponent* const collection = tags;
  if (!NT_SUCCESS(status = populator->SetFieldData(kFieldTags, &collection))) return status;
  IEvent* event = nullptr;
  if (!NT_SUCCESS(status = populator->EventCompleted(&event))) return status;
  bus_->QVThrow(event);  // takes the event's reference
  return STATUS_SUCCESS;
}

void SetClassifierBus(IClassifierBus* bus) { g_classifierBus.store(bus, std::memory_order_release); }

void SetTagSetFactory(TagSetFactory factory) {
  g_tagSetFactory.store(factory != nullptr ? factory : &CreateTagSetThroughComponentModel, std::memory_order_release);
}

FileClassifier::FileClassifier(void* context)
    : QVComponent(context), configContext_(context), bus_(g_classifierBus.load(std::memory_order_acquire)) {}

NTSTATUS FileClassifier::CreateInstance(void* context, IComponent** out) {
  return ActivatableClass<FileClassifier, kActivationSingleton>::CreateInstance(context, out);
}

void FileClassifier::SetConfigContext(void* context) {
  std::lock_guard lock(mutex_);
  configContext_ = context;
}

void FileClassifier::SetBus(IClassifierBus* bus) {
  std::lock_guard lock(mutex_);
  bus_ = bus;
}

NTSTATUS FileClassifier::SetConfiguration(const std::uint8_t* data, std::uint64_t size) {
  const NTSTATUS status = ClassifierBlob::Validate(data, size);
  std::lock_guard lock(mutex_);
  blob_ = NT_SUCCESS(status) ? data : nullptr;
  return status;
}

NTSTATUS FileClassifier::ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t /*parameter*/) {
  IClassifierBus* bus = nullptr;
  {
    std::lock_guard lock(mutex_);
    bus = bus_;
  }
  // Without an installed bus the events go to the bus that delivered this one.
  EventBusClassifierBus delivering(context != nullptr ? context->Bus : nullptr);
  if (bus == nullptr && context != nullptr && context->Bus != nullptr) bus = &delivering;
  if (event == nullptr || bus == nullptr) return STATUS_SUCCESS;
  if (!IsConfigurationLoaded(bus->EventTypeOf(event))) return STATUS_SUCCESS;
  return ProcessConfiguration(bus);
}

NTSTATUS FileClassifier::ProcessConfiguration() {
  IClassifierBus* bus = nullptr;
  {
    std::lock_guard lock(mutex_);
    bus = bus_;
  }
  return ProcessConfiguration(bus);
}

NTSTATUS FileClassifier::ProcessConfiguration(IClassifierBus* bus) {
  const std::uint8_t* blob = nullptr;
  void* context = nullptr;
  {
    // The walk runs without the lock: a bus that dispatches at once may call back into the classifier.
    std::lock_guard lock(mutex_);
    blob = blob_;
    context = configContext_;
  }
  if (blob == nullptr) return STATUS_SUCCESS;
  if (bus == nullptr) return STATUS_NOT_IMPLEMENTED;

  const ClassifierBlob view(blob);
  for (std::uint32_t i = 0; i < view.Count(); ++i) {
    const NTSTATUS status = ThrowEntry(bus, context, view.Entry(i));
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

}  // namespace Classification
