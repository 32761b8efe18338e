#include "Source/Engine/Actors/DynamicPattern/DynamicPatternActor.h"

#include <cstring>
#include <memory>
#include <new>

#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Component/ComponentManager.h"
#include "Source/Core/EventBus/IEventBus.h"
#include "Source/Core/Events/EventInterfaces.h"
#include "Source/Core/Tags/ITagCollection.h"
#include "Source/Core/Tags/ITagSet.h"
#include "Source/Core/Tags/Tag.h"
#include "Source/Engine/Dfa/DfaBlob.h"
#include "Source/Engine/Dfa/DfaFormat.h"

namespace Actors {

namespace {

constexpr std::size_t kRecordSize = 18;
constexpr std::size_t kTagItemSize = 12;
constexpr NTSTATUS kStatusBadTagValues = QvStatus(0xE0000002);

template <typename T>
void ReleaseAndClear(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

}  // namespace

NTSTATUS DynamicPatternActor::CreateInstance(void* context, IComponent** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER_2;
  *out = nullptr;
  auto* actor = new (std::nothrow) DynamicPatternActor(context);
  if (actor == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS status = actor->Initialize();
  if (!NT_SUCCESS(status)) {
    actor->Release();
    return status;
  }
  *out = actor->AsComponent();
  return STATUS_SUCCESS;
}

NTSTATUS DynamicPatternActor::Initialize() {
  return registration_.Register(GetConfigurationContext(), kPatternChannel, static_cast<IChannelNotification*>(this));
}

DynamicPatternActor::~DynamicPatternActor() = default;

NTSTATUS DynamicPatternActor::QueryInterface(std::uint32_t iid, void** out) {
  const NTSTATUS status = QVComponent::QueryInterface(iid, out);
  return status == STATUS_NOINTERFACE ? STATUS_NOT_SUPPORTED : status;
}

NTSTATUS DynamicPatternActor::ProcessingChannelFile(IEventBus* bus, std::uint32_t channel,
                                                    _CHANNEL_DATA_FILE_HEADER* file, std::uint64_t size) {
  if (channel != kPatternChannel || bus == nullptr || file == nullptr || size == 0) return STATUS_SUCCESS;
  void* mine = nullptr;
  if (!NT_SUCCESS(GetEventBusByContext(GetConfigurationContext(), IEventBus::kInterfaceId, &mine)) || mine == nullptr) {
    return STATUS_SUCCESS;
  }
  IEventBus* own = static_cast<IEventBus*>(mine);
  if (own != bus) {
    own->Release();
    return STATUS_SUCCESS;
  }
  std::unique_ptr<std::uint8_t[]> copy = Enhancer::CopyChannelFile(file, size);
  Dfa::PatternTable table;
  if (copy != nullptr) {
    if (NT_SUCCESS(Dfa::FixupAndValidateDynPattBlob(size, copy.get(), &table))) {
      const std::uint32_t count = Dfa::Load<std::uint32_t>(table.root);
      const std::uint8_t* records = Dfa::LoadReference(table.root + 4);
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* record = records + std::size_t{i} * kRecordSize;
        if (!Dfa::InsideBlob(record, kRecordSize, table.begin, table.end)) break;
        IEvent* event = nullptr;
        if (!NT_SUCCESS(CreateEvent(record, table.begin, table.end, bus, &event))) break;
        bus->QVThrow(event);  // takes over the reference
      }
    }
  }
  own->Release();
  return STATUS_SUCCESS;
}

NTSTATUS DynamicPatternActor::CreateEvent(const std::uint8_t* record, const std::uint8_t* begin,
                                          const std::uint8_t* end, IEventBus* bus, IEvent** event) {
  *event = nullptr;
  // The tag values and every value they refer to lie inside the blob before a tag set reads them.
  _TAG_VALUES values;
  values.Count = Dfa::Load<std::uint16_t>(record + 8);
  values.Values = reinterpret_cast<const _TAG_VALUE*>(Dfa::LoadReference(record + 10));
  if (values.Count != 0) {
    const auto* items = reinterpret_cast<const std::uint8_t*>(values.Values);
    if (!Dfa::InsideBlob(items, kTagItemSize * values.Count, begin, end)) return kStatusBadTagValues;
    for (std::uint16_t k = 0; k < values.Count; ++k) {
      const std::uint8_t* item = items + kTagItemSize * k;
      if (!Dfa::InsideBlob(Dfa::LoadReference(item + 4), Dfa::Load<std::uint16_t>(item + 2), begin, end)) {
        return kStatusBadTagValues;
      }
    }
  }
  void* created = nullptr;
  NTSTATUS status =
      Com::CreateClassInstance(GetConfigurationContext(), ClassIds::kTagSet, Tags::ITagSet::kInterfaceId, &created);
  if (!NT_SUCCESS(status)) return status;
  auto* set = static_cast<Tags::ITagSet*>(created);
  Tags::ITagCollection* collection = nullptr;
  status = set->PopulateByConfig(&values);
  if (NT_SUCCESS(status)) status = set->ProduceTagCollection(0, &collection);
  ReleaseAndClear(set);
  if (!NT_SUCCESS(status)) return status;

  created = nullptr;
  status = Com::CreateClassInstance(GetConfigurationContext(), ClassIds::kPopulateEvent, IPopulateEvent::kInterfaceId,
                                    &created);
  if (NT_SUCCESS(status)) {
    auto* builder = static_cast<IPopulateEvent*>(created);
    const std::uint16_t tableNumber = kPatternHandling;
    const std::uint32_t patternId = Dfa::Load<std::uint32_t>(record);
    status = builder->FastPopulate(kInitializePatternTableEvent, bus, event, static_cast<int>(kPatternTableNumberField),
                                   &tableNumber, static_cast<int>(kPatternIdField), &patternId,
                                   static_cast<int>(kPatternTagsField), &collection, 0);
    ReleaseAndClear(builder);
  }
  ReleaseAndClear(collection);
  if (!NT_SUCCESS(status)) *event = nullptr;
  return status;
}

}  // namespace Actors
