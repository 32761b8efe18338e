#include "Source/Engine/Actors/TemplateDfaMatcher/TemplateDfaMatcherActor.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Component/ComponentManager.h"
#include "Source/Core/Events/EventInterfaces.h"
#include "Source/Core/Events/FieldFit.h"
#include "Source/Engine/Dfa/DfaEngine.h"
#include "Source/Engine/Dfa/DfaStatus.h"
#include "Source/Engine/Dfa/DfaStrings.h"
#include "Source/Engine/Enhancers/EnhancerComponent.h"

namespace Actors {

namespace {
constexpr std::uint64_t kConfigSize = 36;
constexpr NTSTATUS kStatusBadConfiguration = QvStatus(0xE0000002);
using Enhancer::ReadConfig;
}  // namespace

NTSTATUS TemplateDfaMatcherActor::CreateInstance(void* context, IComponent** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  auto* actor = new (std::nothrow) TemplateDfaMatcherActor(context);
  if (actor == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *out = actor->AsComponent();
  return STATUS_SUCCESS;
}

TemplateDfaMatcherActor::~TemplateDfaMatcherActor() { Undo(); }

void TemplateDfaMatcherActor::Undo() {
  registration_.Reset();
  std::unique_lock guard(lock_);
  configured_ = false;
  settings_ = Settings{};
}

NTSTATUS TemplateDfaMatcherActor::PrepareSetConfiguration(const std::uint8_t* data, std::uint64_t size, void* context,
                                                          IEventBus* bus) {
  Undo();
  if (data == nullptr || size < kConfigSize || ReadConfig<std::uint32_t>(data, 0) != 1) return kStatusBadConfiguration;
  Settings settings;
  settings.outboundType = ReadConfig<std::uint32_t>(data, 4);
  const NTSTATUS read =
      Enhancer::ReadInputFieldIds(data, 12, 14, kMatcherMaxInputs, settings.inputs, &settings.inputCount);
  if (!NT_SUCCESS(read)) return read;
  for (std::size_t i = 0; i < 4; ++i) settings.resultFields[i] = ReadConfig<std::uint16_t>(data, 22 + 2 * i);
  settings.countField = ReadConfig<std::uint16_t>(data, 30);
  // The four result values and the count are written as 64-bit numbers: each field must hold a number.
  for (const std::uint16_t field : settings.resultFields) {
    if (!Events::FieldTakesNumber(bus, field)) return kStatusBadConfiguration;
  }
  if (!Events::FieldTakesNumber(bus, settings.countField)) return kStatusBadConfiguration;
  {
    std::unique_lock guard(lock_);
    settings_ = settings;
    configured_ = true;
  }
  const NTSTATUS status =
      registration_.Register(context != nullptr ? context : GetConfigurationContext(),
                             ReadConfig<std::uint32_t>(data, 32), static_cast<IChannelNotification*>(this));
  if (!NT_SUCCESS(status)) Undo();
  return status;
}

NTSTATUS TemplateDfaMatcherActor::ProcessingChannelFile(IEventBus*, std::uint32_t, _CHANNEL_DATA_FILE_HEADER* file,
                                                        std::uint64_t size) {
  {
    std::shared_lock guard(lock_);
    if (!configured_) return STATUS_SUCCESS;
  }
  if (file == nullptr || size == 0) return Dfa::kStatusMalformedBlob;
  std::unique_ptr<std::uint8_t[]> copy = Enhancer::CopyChannelFile(file, size);
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  Dfa::MultimatchTable table;
  const NTSTATUS status = Dfa::FixupAndValidateMultimatchDfaBlob(size, copy.get(), &table);
  if (!NT_SUCCESS(status)) return status;
  // One step table per DFA: entries naming the same DFA share it (a table may take megabytes).
  std::vector<std::unique_ptr<Dfa::DfaAccel>> accels;
  std::vector<Dfa::DfaImage> dfas;
  for (std::uint32_t i = 0; i < table.count; ++i) {
    dfas.push_back(table.DfaAt(i));
    const auto same = std::find_if(dfas.begin(), dfas.end() - 1, [&](const Dfa::DfaImage& earlier) {
      return earlier.header == dfas.back().header && earlier.end == dfas.back().end;
    });
    if (same != dfas.end() - 1) {
      dfas.back().accel = same->accel;
    } else {
      accels.push_back(Dfa::BuildDfaAccel(dfas.back()));
      dfas.back().accel = accels.back().get();
    }
  }
  std::unique_lock guard(lock_);
  blob_.swap(copy);
  table_ = table;
  accels_.swap(accels);
  dfas_.swap(dfas);
  return STATUS_SUCCESS;
}

NTSTATUS TemplateDfaMatcherActor::ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t) {
  if (context == nullptr || context->Bus == nullptr || event == nullptr) return STATUS_SUCCESS;
  const _SIZED_BUFFER* inputs[kMatcherMaxInputs];
  _SIZED_BUFFER scratch[kMatcherMaxInputs];
  UNICODE_STRING* made[kMatcherMaxInputs];
  Settings settings;
  std::vector<Dfa::MatchResultValues> results;
  {
    std::shared_lock guard(lock_);
    if (!configured_ || table_.count == 0) return STATUS_SUCCESS;
    settings = settings_;
    NTSTATUS status = Dfa::ProcessStrings(context, event, inputs, scratch, made, settings.inputs, settings.inputCount,
                                          kMatcherMaxInputs);
    std::vector<std::uint64_t> masks(table_.count, 0);
    bool any = false;
    for (std::uint32_t i = 0; i < table_.count && NT_SUCCESS(status); ++i) {
      bool matched = false;
      status = Dfa::DfaFindMatchMultipleLargeStrings(inputs, settings.inputCount, dfas_[i], &matched, &masks[i]);
      // An entry that did not match reports 0 or the "no accept" value, whose bits are no results.
      if (!matched) masks[i] = 0;
      any = any || matched;
    }
    if (NT_SUCCESS(status) && any) {
      for (std::uint32_t i = 0; i < table_.count; ++i) {
        const std::uint32_t count = table_.ResultCount(i);
        for (std::uint32_t l = 0; l < count; ++l) {
          if ((masks[i] >> (l % 64)) & 1) results.push_back(Dfa::FetchValuesFromBlobTable(table_.ResultTable(i), l));
        }
      }
    }
  }
  Dfa::FreeProcessedStrings(made, settings.inputCount);
  if (results.empty()) return STATUS_SUCCESS;
  for (const Dfa::MatchResultValues& values : results) {
    if (!NT_SUCCESS(ConstructAndThrowOutboundEvent(context->Bus, event, settings, values, 0))) return STATUS_SUCCESS;
  }
  (void)ConstructAndThrowOutboundEvent(context->Bus, event, settings, Dfa::MatchResultValues{},
                                       static_cast<std::uint32_t>(results.size()));
  return STATUS_SUCCESS;
}

NTSTATUS TemplateDfaMatcherActor::ConstructAndThrowOutboundEvent(IEventBus* bus, IEvent* source,
                                                                 const Settings& settings,
                                                                 const Dfa::MatchResultValues& values,
                                                                 std::uint32_t count) {
  void* created = nullptr;
  NTSTATUS status = Com::CreateClassInstance(GetConfigurationContext(), ClassIds::kPopulateEvent,
                                             IPopulateEvent::kInterfaceId, &created);
  if (!NT_SUCCESS(status)) return status;
  auto* builder = static_cast<IPopulateEvent*>(created);
  const auto fail = [&](NTSTATUS s) {
    builder->Release();
    return s;
  };
  status = builder->SetEventType(settings.outboundType, bus);
  if (!NT_SUCCESS(status)) return fail(status);
  std::uint16_t fieldCount = 0;
  const _EVENT_FIELD_DATA* fields = nullptr;
  status = bus->GetEventFieldData(settings.outboundType, &fieldCount, &fields);
  if (!NT_SUCCESS(status)) return fail(status);
  const std::uint16_t ours[] = {settings.resultFields[0], settings.resultFields[1], settings.resultFields[2],
                                settings.resultFields[3], settings.countField};
  for (std::uint16_t i = 0; i < fieldCount; ++i) {
    std::uint16_t id = 0;
    std::memcpy(&id, &fields[i].FieldId, sizeof id);
    if (bus->GetFieldData(id) == nullptr) return fail(kStatusBadConfiguration);
    // The result fields are set below; a copy from the source would set them twice.
    if (std::find(std::begin(ours), std::end(ours), id) != std::end(ours)) continue;
    const void* value = source->GetFieldPointer(id);
    if (value != nullptr) {
      status = builder->SetFieldData(id, value);
      if (!NT_SUCCESS(status)) return fail(status);
    }
  }
  // Held in 64 bits each, so a field of any integer width reads its value.
  const std::uint64_t held[] = {values.first, values.second, values.third, values.fourth, count};
  for (std::size_t i = 0; i < 5; ++i) {
    status = builder->SetFieldData(ours[i], &held[i]);
    if (!NT_SUCCESS(status)) return fail(status);
  }
  IEvent* event = nullptr;
  status = builder->EventCompleted(&event);
  builder->Release();
  if (!NT_SUCCESS(status)) return status;
  bus->QVThrow(event);  // takes over the reference
  return STATUS_SUCCESS;
}

}  // namespace Actors
