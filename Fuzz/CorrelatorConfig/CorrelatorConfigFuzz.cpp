// Validates fuzzed correlator configuration blobs whose references are offsets from the blob's start.
// The blob lies in a buffer of exactly its size, so any read past it is caught. A blob that passes
// must keep the validator's promises to the engine: every specification's lookups resolve, every
// parent chain ends, and every cell that a reachable state and an input can name is inside the
// matrix. Its specifications are then resolved as a container does (action lists decoded), and steps
// from the matrix's cells run once on the decoded lists and once on the blob's records: both must
// end in the same result, state and accumulators.

#include "Source/Engine/Correlators/ConfigLayout.h"
#include "Source/Engine/Correlators/ConfigValidator.h"
#include "Source/Engine/Correlators/Instance.h"
#include "Source/Engine/Correlators/ResolvedSpec.h"
#include "Source/Engine/Correlators/StateTransition.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

using namespace Correlators;
using namespace Correlators::Layout;

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckSpecification(const ConfigImage& image, const std::uint8_t* spec) {
  const std::uint16_t lookupCount = LoadU16(spec + kSpecLookupCount);
  const std::uint8_t* lookups = image.Resolve(spec + kSpecLookups, lookupCount, kLookupSize);
  Check(lookups != nullptr);
  for (std::uint16_t i = 0; i < lookupCount; ++i) {
    std::uint16_t at = i;
    for (std::uint32_t steps = 0; at != kNone; ++steps) {
      Check(steps <= lookupCount && at < lookupCount);
      at = LoadU16(lookups + std::size_t{at} * kLookupSize + kLookupParent);
    }
  }
  const std::uint16_t cellCount = LoadU16(spec + kSpecCellCount);
  const std::uint16_t inputs = LoadU16(spec + kSpecInputsPerState);
  const std::uint8_t* cells = image.Resolve(spec + kSpecMatrix, cellCount, kCellSize);
  Check(cells != nullptr);
  for (std::uint16_t c = 0; c < cellCount; ++c) {
    const std::uint32_t next = LoadU16(cells + std::size_t{c} * kCellSize + kCellNextState);
    Check(inputs == 0 || next * inputs + (inputs - 1u) < cellCount);
  }
}

// Whether the list of `cell` builds an event (which needs a bus this target has not).
bool BuildsEvents(const ConfigImage& image, const std::uint8_t* spec, const std::uint8_t* cell) {
  const std::uint16_t list = LoadU16(cell + kCellActionList);
  const std::uint16_t listCount = LoadU16(spec + kSpecActionListCount);
  const std::uint8_t* lists = image.Resolve(spec + kSpecActionLists, listCount, kListSize);
  if (list == kNone || lists == nullptr || list >= listCount) return false;
  const std::uint8_t* record = lists + std::size_t{list} * kListSize;
  const std::uint16_t count = LoadU16(record + kListCount);
  const std::uint8_t* actions = image.Resolve(record + kListActions, count, kActionSize);
  for (std::uint16_t a = 0; actions != nullptr && a < count; ++a) {
    if (LoadU16(actions + std::size_t{a} * kActionSize + kActionKind) == kActionRollup) return true;
  }
  return false;
}

// One step of an instance in `state` on `input`, reading the lists through `resolved` (null: the blob).
struct StepResult {
  NTSTATUS Status;
  std::uint16_t State;
  std::uint64_t Accumulators[3];
};
StepResult RunStep(const ConfigImage& image, const std::uint8_t* spec, const ResolvedSpec* resolved,
                   const _QV_CORRELATOR_TUPLE* key, std::uint16_t state, std::uint16_t input) {
  _QV_CORRELATOR_INSTANCE* instance = nullptr;
  Check(NT_SUCCESS(CreateCorrelatorInstance(key, 3, 0, &instance)));
  instance->State = state;
  instance->Accumulators[1] = 5;
  instance->Accumulators[2] = ~std::uint64_t{0};
  _QV_LOCAL_CONTEXT context;
  context.Image = &image;
  context.Spec = spec;
  context.Resolved = resolved;
  context.Input = input;
  StepResult result{StateTransition(context).Activate(instance), instance->State, {}};
  std::copy(instance->Accumulators, instance->Accumulators + 3, result.Accumulators);
  FreeCorrelatorInstance(instance);
  return result;
}

void CompareDecodedSteps(const ConfigImage& image, const std::uint8_t* spec) {
  ResolvedSpec resolved;
  resolved.Build(image, spec);
  const std::uint16_t inputs = LoadU16(spec + kSpecInputsPerState);
  const std::uint16_t cellCount = LoadU16(spec + kSpecCellCount);
  const std::uint8_t* cells = image.Resolve(spec + kSpecMatrix, cellCount, kCellSize);
  if (inputs == 0 || cells == nullptr) return;
  _QV_CORRELATOR_TUPLE* key = nullptr;
  Check(NT_SUCCESS(QvTupleCreate(nullptr, 0, nullptr, 0, &key)));
  for (std::uint32_t c = 0; c < cellCount && c < 512; ++c) {
    if (BuildsEvents(image, spec, cells + c * kCellSize)) continue;
    const auto state = static_cast<std::uint16_t>(c / inputs);
    const auto input = static_cast<std::uint16_t>(c % inputs);
    const StepResult blob = RunStep(image, spec, nullptr, key, state, input);
    const StepResult decoded = RunStep(image, spec, &resolved, key, state, input);
    Check(blob.Status == decoded.Status && blob.State == decoded.State &&
          std::equal(blob.Accumulators, blob.Accumulators + 3, decoded.Accumulators));
  }
  QvTupleFree(nullptr, key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto buffer = std::make_unique<std::uint8_t[]>(size == 0 ? 1 : size);
  if (size != 0) std::copy(data, data + size, buffer.get());
  const ConfigImage image(buffer.get(), size, ConfigImage::References::Offsets);
  if (ValidateCorrelatorConfig(image) != 0) return 0;
  const std::uint16_t specCount = LoadU16(buffer.get() + kConfigSpecCount);
  const std::uint8_t* specs = image.Resolve(buffer.get() + kConfigSpecs, specCount, kSpecSize);
  Check(specs != nullptr);
  for (std::uint16_t s = 0; s < specCount; ++s) {
    CheckSpecification(image, specs + std::size_t{s} * kSpecSize);
    CompareDecodedSteps(image, specs + std::size_t{s} * kSpecSize);
  }
  return 0;
}
