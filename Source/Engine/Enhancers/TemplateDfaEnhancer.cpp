#include "Source/Engine/Enhancers/TemplateDfaEnhancer.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Component/ComponentManager.h"
#include "Source/Core/Events/FieldFit.h"
#include "Source/Engine/Dfa/DfaEngine.h"
#include "Source/Engine/Dfa/DfaFormat.h"
#include "Source/Engine/Dfa/DfaStatus.h"
#include "Source/Engine/Dfa/DfaStrings.h"
#include "Source/Engine/Enhancers/SimpleEnhancers.h"

namespace Enhancer {

namespace {
constexpr std::uint64_t kBlobSize = 24;
constexpr std::uint16_t kPreferredVersions[] = {5, 4, 3};
}  // namespace

TemplateDfaEnhancer::~TemplateDfaEnhancer() { Undo(); }

void TemplateDfaEnhancer::Undo() {
  registration_.Reset();
  std::unique_lock guard(lock_);
  configured_ = false;
}

NTSTATUS TemplateDfaEnhancer::PrepareSetConfiguration(const std::uint8_t* data, std::uint64_t size, void* context,
                                                      IEventBus* bus) {
  Undo();
  if (data == nullptr || size < kBlobSize || ReadConfig<std::uint32_t>(data, 0) != 1) return kStatusBadConfiguration;
  // The three parts of the result are written as 64-bit numbers: each output field must hold a number.
  for (const std::size_t offset : {14, 16, 18}) {
    if (!Events::FieldTakesNumber(bus, ReadConfig<std::uint16_t>(data, offset))) return kStatusBadConfiguration;
  }
  std::uint16_t inputs[kTemplateMaxInputs];
  std::uint16_t count = 0;
  const NTSTATUS read = ReadInputFieldIds(data, 4, 6, kTemplateMaxInputs, inputs, &count);
  if (!NT_SUCCESS(read)) return read;
  {
    std::unique_lock guard(lock_);
    inputCount_ = count;
    std::copy_n(inputs, count, inputs_);
    fieldA_ = ReadConfig<std::uint16_t>(data, 14);
    fieldB_ = ReadConfig<std::uint16_t>(data, 16);
    fieldC_ = ReadConfig<std::uint16_t>(data, 18);
    configured_ = true;
  }
  const auto channel = ReadConfig<std::uint32_t>(data, 20);
  const NTSTATUS status = registration_.Register(context != nullptr ? context : GetConfigurationContext(), channel,
                                                 static_cast<IChannelNotification*>(this));
  if (!NT_SUCCESS(status)) Undo();
  return status;
}

NTSTATUS TemplateDfaEnhancer::ProcessingChannelFile(IEventBus*, std::uint32_t, _CHANNEL_DATA_FILE_HEADER* file,
                                                    std::uint64_t size) {
  {
    std::shared_lock guard(lock_);
    if (!configured_) return STATUS_SUCCESS;
  }
  if (file == nullptr || size == 0) return Dfa::kStatusMalformedBlob;
  std::unique_ptr<std::uint8_t[]> copy = CopyChannelFile(file, size);
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  Dfa::StringDfaEntry chosen;
  if (!Dfa::FixupAndValidateStringDfaBlob(size, copy.get(), 3, kPreferredVersions, Dfa::kBlobTypeStringDfaTable,
                                          &chosen)) {
    return Dfa::kStatusMalformedBlob;  // the current DFA stays
  }
  // The step table is built once per file, before the lock, so events never wait for it.
  std::unique_ptr<Dfa::DfaAccel> accel = Dfa::BuildDfaAccel(chosen.dfa);
  chosen.dfa.accel = accel.get();
  std::unique_lock guard(lock_);
  blob_.swap(copy);  // the old copy and table go when these do, after the lock
  accel_.swap(accel);
  dfa_ = chosen.dfa;
  return STATUS_SUCCESS;
}

NTSTATUS TemplateDfaEnhancer::ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t) {
  if (context == nullptr || event == nullptr) return STATUS_SUCCESS;
  const _SIZED_BUFFER* inputs[kTemplateMaxInputs];
  _SIZED_BUFFER scratch[kTemplateMaxInputs];
  UNICODE_STRING* made[kTemplateMaxInputs];
  bool run = false;
  bool matched = false;
  std::uint64_t result = 0;
  std::uint16_t fieldA = 0, fieldB = 0, fieldC = 0, count = 0;
  {
    std::shared_lock guard(lock_);
    if (!configured_) return STATUS_SUCCESS;
    count = inputCount_;
    fieldA = fieldA_;
    fieldB = fieldB_;
    fieldC = fieldC_;
    NTSTATUS status = Dfa::ProcessStrings(context, event, inputs, scratch, made, inputs_, count, kTemplateMaxInputs);
    if (NT_SUCCESS(status) && dfa_.Valid()) {
      status = Dfa::DfaFindMatchMultipleLargeStrings(inputs, count, dfa_, &matched, &result);
    }
    run = NT_SUCCESS(status);
  }
  if (run) {
    // Held in 64 bits each, so a field of any integer width reads its value.
    const std::uint64_t a = matched ? (result & 0xFFFFFFFFull) : 0;
    const std::uint64_t b = matched ? ((result >> 32) & 0xFF) : 0;
    const std::uint64_t c = matched ? (result >> 40) : 0;
    EnhanceEvent(event, [&](IEnhanceEvent* enhance) {
      (void)enhance->EnhanceFields(context->Bus, fieldA, &a, static_cast<int>(fieldB), &b, static_cast<int>(fieldC), &c,
                                   0);
    });
  }
  Dfa::FreeProcessedStrings(made, count);
  return STATUS_SUCCESS;
}

}  // namespace Enhancer
