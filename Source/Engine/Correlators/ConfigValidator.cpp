#include "Source/Engine/Correlators/ConfigValidator.h"

#include "Source/Core/Events/FieldFit.h"
#include "Source/Engine/Correlators/ConfigLayout.h"
#include "Source/Engine/Correlators/CorrelatorStatus.h"

#include <algorithm>
#include <vector>

namespace Correlators {

using namespace Layout;

namespace {

// Index fields that may hold kNone must otherwise be below their count.
bool IndexOrNone(std::uint16_t index, std::uint16_t count) { return index == kNone || index < count; }

// Every u16 of an index array below `limit`.
bool IndexesBelow(const std::uint8_t* indexes, std::uint16_t count, std::uint16_t limit) {
  for (std::uint16_t i = 0; i < count; ++i) {
    if (LoadU16(indexes + 2 * std::size_t{i}) >= limit) return false;
  }
  return true;
}

class SpecificationChecker {
 public:
  SpecificationChecker(const ConfigImage& image, const std::uint8_t* spec, IEventBus* bus)
      : image_(image), spec_(spec), bus_(bus) {}

  bool Check() {
    wildcardTables_ = LoadU16(spec_ + kSpecWildcardTableCount);
    instanceTables_ = LoadU16(spec_ + kSpecInstanceTableCount);
    lookupCount_ = LoadU16(spec_ + kSpecLookupCount);
    rollupCount_ = LoadU16(spec_ + kSpecRollupCount);
    timerCount_ = LoadU16(spec_ + kSpecTimerCount);
    listCount_ = LoadU16(spec_ + kSpecActionListCount);
    return CheckLookups() && CheckRollups() && CheckTimers() && CheckActionLists() && CheckMatrix();
  }

 private:
  bool CheckLookups() {
    lookups_ = image_.Resolve(spec_ + kSpecLookups, lookupCount_, kLookupSize);
    if (lookups_ == nullptr) return false;
    for (std::uint16_t i = 0; i < lookupCount_; ++i) {
      if (!CheckLookup(lookups_ + std::size_t{i} * kLookupSize)) return false;
    }
    // Each parent chain must end within lookupCount_ steps, or it loops.
    for (std::uint16_t i = 0; i < lookupCount_; ++i) {
      std::uint16_t at = i;
      std::uint32_t steps = 0;
      while (at != kNone) {
        if (++steps > lookupCount_) return false;
        at = LoadU16(lookups_ + std::size_t{at} * kLookupSize + kLookupParent);
      }
    }
    return true;
  }

  bool CheckLookup(const std::uint8_t* lookup) {
    const std::uint16_t keyCount = LoadU16(lookup + kLookupKeyFieldCount);
    if (image_.Resolve(lookup + kLookupKeyFields, keyCount, 2) == nullptr) return false;
    if (!IndexOrNone(LoadU16(lookup + kLookupParent), lookupCount_)) return false;
    const std::uint16_t projected = LoadU16(lookup + kLookupProjectionCount);
    const std::uint8_t* projection = image_.Resolve(lookup + kLookupProjection, projected, 2);
    if (projection == nullptr || !IndexesBelow(projection, projected, keyCount)) return false;
    if (!IndexOrNone(LoadU16(lookup + kLookupInstanceTable), instanceTables_)) return false;
    if (!IndexOrNone(LoadU16(lookup + kLookupWildcardTable), wildcardTables_)) return false;
    const std::uint16_t enlistCount = LoadU16(lookup + kLookupEnlistmentCount);
    const std::uint8_t* enlistments = image_.Resolve(lookup + kLookupEnlistments, enlistCount, kEnlistSize);
    if (enlistments == nullptr) return false;
    for (std::uint16_t e = 0; e < enlistCount; ++e) {
      const std::uint8_t* enlistment = enlistments + std::size_t{e} * kEnlistSize;
      if (LoadU16(enlistment + kEnlistTable) >= wildcardTables_) return false;
      const std::uint16_t dims = LoadU16(enlistment + kEnlistDimensionCount);
      const std::uint8_t* indexes = image_.Resolve(enlistment + kEnlistDimensions, dims, 2);
      if (indexes == nullptr || !IndexesBelow(indexes, dims, keyCount)) return false;
    }
    if (!IndexOrNone(LoadU16(lookup + kLookupCaptureSlot), LoadU16(lookup + kLookupCaptureSlotCount))) return false;
    return image_.Resolve(lookup + kLookupCaptureFields, LoadU16(lookup + kLookupCaptureFieldCount), 2) != nullptr;
  }

  bool CheckRollups() {
    const std::uint8_t* rollups = image_.Resolve(spec_ + kSpecRollups, rollupCount_, kRollupSize);
    if (rollups == nullptr) return false;
    for (std::uint16_t r = 0; r < rollupCount_; ++r) {
      const std::uint8_t* rollup = rollups + std::size_t{r} * kRollupSize;
      if (image_.Resolve(rollup + kRollupDimensions, LoadU16(rollup + kRollupDimensionCount), kDimensionItemSize) ==
              nullptr ||
          image_.Resolve(rollup + kRollupFields, LoadU16(rollup + kRollupFieldCount), kFieldItemSize) == nullptr ||
          image_.Resolve(rollup + kRollupAccumulators, LoadU16(rollup + kRollupAccumulatorCount),
                         kAccumulatorItemSize) == nullptr) {
        return false;
      }
      const std::uint16_t paramCount = LoadU16(rollup + kRollupParameterCount);
      const std::uint8_t* params = image_.Resolve(rollup + kRollupParameters, paramCount, kParameterItemSize);
      if (params == nullptr) return false;
      for (std::uint16_t p = 0; p < paramCount; ++p) {
        if (!CheckParameter(params + std::size_t{p} * kParameterItemSize)) return false;
      }
      if (bus_ != nullptr && !CheckRollupFields(rollup)) return false;
    }
    return true;
  }

  // The types of the fields a rollup writes, against what it writes into each.
  bool CheckRollupFields(const std::uint8_t* rollup) {
    const std::uint16_t dimensionCount = LoadU16(rollup + kRollupDimensionCount);
    const std::uint8_t* dimensions = image_.Resolve(rollup + kRollupDimensions, dimensionCount, kDimensionItemSize);
    for (std::uint16_t i = 0; i < dimensionCount; ++i) {
      if (!Events::FieldTakesRawBytes(bus_, LoadU16(dimensions + std::size_t{i} * kDimensionItemSize))) return false;
    }
    const std::uint16_t fieldCount = LoadU16(rollup + kRollupFieldCount);
    const std::uint8_t* fields = image_.Resolve(rollup + kRollupFields, fieldCount, kFieldItemSize);
    for (std::uint16_t i = 0; i < fieldCount; ++i) {
      const std::uint8_t* item = fields + std::size_t{i} * kFieldItemSize;
      if (!Events::FieldsHeldAlike(bus_, LoadU16(item), LoadU16(item + 2))) return false;
    }
    const std::uint16_t accumulatorCount = LoadU16(rollup + kRollupAccumulatorCount);
    const std::uint8_t* accumulators =
        image_.Resolve(rollup + kRollupAccumulators, accumulatorCount, kAccumulatorItemSize);
    for (std::uint16_t i = 0; i < accumulatorCount; ++i) {
      if (!Events::FieldTakesNumber(bus_, LoadU16(accumulators + std::size_t{i} * kAccumulatorItemSize))) return false;
    }
    const std::uint16_t stateField = LoadU16(rollup + kRollupStateField);
    if (stateField != kNone && !Events::FieldTakesNumber(bus_, stateField)) return false;
    const std::uint16_t paramCount = LoadU16(rollup + kRollupParameterCount);
    const std::uint8_t* params = image_.Resolve(rollup + kRollupParameters, paramCount, kParameterItemSize);
    for (std::uint16_t i = 0; i < paramCount; ++i) {
      const std::uint16_t field = LoadU16(params + std::size_t{i} * kParameterItemSize);
      const _FIELD_DATA* record = bus_->GetFieldData(field);
      if (record == nullptr) return false;
      // A tag field takes the collection the rollup builds; any other field the parameter's bytes.
      const bool fits = (record->FieldType & Events::kFieldTypeReference2) != 0
                            ? record->FieldType == Events::kFieldTypeTagReference
                            : Events::FieldTakesRawBytes(bus_, field);
      if (!fits) return false;
    }
    return true;
  }

  // A parameter names one raw array (plain fields) or one per value (tag fields); which one depends on
  // the bus's field metadata, so every array that either reading could use must be inside the blob.
  bool CheckParameter(const std::uint8_t* item) {
    const std::uint16_t values = std::max<std::uint16_t>(LoadU16(item + 2), 1);
    const std::uint8_t* arrays = image_.Resolve(item + 4, values, kRawArraySize);
    if (arrays == nullptr) return false;
    for (std::uint16_t v = 0; v < values; ++v) {
      const std::uint8_t* array = arrays + std::size_t{v} * kRawArraySize;
      if (image_.Resolve(array + 2, LoadU16(array), 1) == nullptr) return false;
    }
    return true;
  }

  bool CheckTimers() { return image_.Resolve(spec_ + kSpecTimers, timerCount_, kTimerSize) != nullptr; }

  bool CheckActionLists() {
    const std::uint8_t* lists = image_.Resolve(spec_ + kSpecActionLists, listCount_, kListSize);
    if (lists == nullptr) return false;
    for (std::uint16_t l = 0; l < listCount_; ++l) {
      const std::uint8_t* list = lists + std::size_t{l} * kListSize;
      const std::uint16_t count = LoadU16(list + kListCount);
      const std::uint8_t* actions = image_.Resolve(list + kListActions, count, kActionSize);
      if (actions == nullptr) return false;
      for (std::uint16_t a = 0; a < count; ++a) {
        if (!CheckAction(actions + std::size_t{a} * kActionSize)) return false;
      }
    }
    return true;
  }

  bool CheckAction(const std::uint8_t* action) {
    const std::uint64_t operand = LoadU64(action + kActionOperand);
    switch (LoadU16(action + kActionKind)) {
      case kActionSetState:
        maxState_ = std::max<std::uint32_t>(maxState_, static_cast<std::uint16_t>(operand));
        return true;
      case kActionRollup:
        return operand < rollupCount_;
      case kActionStartTimer:
        return operand < timerCount_;
      case kActionAdd:
      case kActionCapture:
      case kActionCancelTimer:
      case kActionSet:
      case kActionCopyField:
      case kActionSubtract:
        return true;
      default:
        return false;
    }
  }

  // Runs after the action lists, which may raise maxState_ by their set-state actions.
  bool CheckMatrix() {
    const std::uint16_t cellCount = LoadU16(spec_ + kSpecCellCount);
    const std::uint8_t* cells = image_.Resolve(spec_ + kSpecMatrix, cellCount, kCellSize);
    if (cells == nullptr) return false;
    for (std::uint16_t c = 0; c < cellCount; ++c) {
      const std::uint8_t* cell = cells + std::size_t{c} * kCellSize;
      if (!IndexOrNone(LoadU16(cell + kCellActionList), listCount_)) return false;
      maxState_ = std::max<std::uint32_t>(maxState_, LoadU16(cell + kCellNextState));
    }
    const std::uint32_t inputs = LoadU16(spec_ + kSpecInputsPerState);
    return (maxState_ + 1) * inputs <= cellCount;
  }

  const ConfigImage& image_;
  const std::uint8_t* spec_;
  IEventBus* bus_;
  const std::uint8_t* lookups_ = nullptr;
  std::uint16_t wildcardTables_ = 0;
  std::uint16_t instanceTables_ = 0;
  std::uint16_t lookupCount_ = 0;
  std::uint16_t rollupCount_ = 0;
  std::uint16_t timerCount_ = 0;
  std::uint16_t listCount_ = 0;
  std::uint32_t maxState_ = 0;
};

}  // namespace

NTSTATUS CheckConfigHeader(const void* blob, std::uint64_t length) {
  if (blob == nullptr || length < kConfigSize) return kStatusConfigTooSmall;
  if (LoadU32(static_cast<const std::uint8_t*>(blob) + kConfigVersion) != kVersion) return kStatusConfigBadVersion;
  return STATUS_SUCCESS;
}

NTSTATUS ValidateCorrelatorConfig(const ConfigImage& image, IEventBus* bus) {
  const NTSTATUS header = CheckConfigHeader(image.Begin(), image.Length());
  if (!NT_SUCCESS(header)) return header;
  const std::uint16_t specCount = LoadU16(image.Begin() + kConfigSpecCount);
  const std::uint8_t* specs = image.Resolve(image.Begin() + kConfigSpecs, specCount, kSpecSize);
  if (specs == nullptr) return kStatusConfigInconsistent;
  std::vector<std::uint64_t> ids;
  ids.reserve(specCount);
  for (std::uint16_t s = 0; s < specCount; ++s) {
    const std::uint8_t* spec = specs + std::size_t{s} * kSpecSize;
    if (!SpecificationChecker(image, spec, bus).Check()) return kStatusConfigInconsistent;
    ids.push_back(LoadU64(spec + kSpecId));
  }
  // Correlator ids name containers and must be unique.
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return kStatusConfigInconsistent;
  return STATUS_SUCCESS;
}

}  // namespace Correlators
