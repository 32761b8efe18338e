#include "Source/Engine/Correlators/ResolvedSpec.h"

#include "Source/Engine/Correlators/ConfigLayout.h"

#include <new>

namespace Correlators {

using namespace Layout;

namespace {

const std::uint8_t* KeyFieldsOf(const ConfigImage& image, const std::uint8_t* lookup) {
  return image.Resolve(lookup + kLookupKeyFields, LoadU16(lookup + kLookupKeyFieldCount), 2);
}

const std::uint8_t* ActionsOf(const ConfigImage& image, const std::uint8_t* list) {
  return image.Resolve(list + kListActions, LoadU16(list + kListCount), kActionSize);
}

// One resolved reference per record of `records`; left empty without memory.
template <typename ResolveOne>
void ResolveRows(std::vector<const std::uint8_t*>& rows, const std::uint8_t* records, std::uint16_t count,
                 std::size_t size, ResolveOne resolve) {
  rows.clear();
  if (records == nullptr || count == 0) return;
  try {
    rows.resize(count);
  } catch (const std::bad_alloc&) {
    rows.clear();
    return;
  }
  for (std::uint16_t i = 0; i < count; ++i) rows[i] = resolve(records + std::size_t{i} * size);
}

}  // namespace

DecodedAction DecodeAction(const std::uint8_t* action) {
  DecodedAction d;
  d.Kind = LoadU16(action + kActionKind);
  d.GuardLow = LoadU64(action + kActionGuardLow);
  d.GuardHigh = LoadU64(action + kActionGuardHigh);
  d.Accumulator = LoadU16(action + kActionAccumulator);
  d.Operand = LoadU64(action + kActionOperand);
  d.UsesAccumulator = d.Kind == kActionAdd || d.Kind == kActionSet || d.Kind == kActionCopyField ||
                      d.Kind == kActionSubtract || d.GuardLow != 0 || d.GuardHigh != ~std::uint64_t{0};
  return d;
}

void ResolvedSpec::Build(const ConfigImage& image, const std::uint8_t* spec) {
  image_ = &image;
  const std::uint16_t lookupCount = LoadU16(spec + kSpecLookupCount);
  const std::uint16_t listCount = LoadU16(spec + kSpecActionListCount);
  lookups_ = image.Resolve(spec + kSpecLookups, lookupCount, kLookupSize);
  matrix_ = image.Resolve(spec + kSpecMatrix, LoadU16(spec + kSpecCellCount), kCellSize);
  actionLists_ = image.Resolve(spec + kSpecActionLists, listCount, kListSize);
  ResolveRows(keyFields_, lookups_, lookupCount, kLookupSize, [&](const std::uint8_t* r) { return KeyFieldsOf(image, r); });
  ResolveRows(actions_, actionLists_, listCount, kListSize, [&](const std::uint8_t* r) { return ActionsOf(image, r); });
  inputsPerState_ = LoadU16(spec + kSpecInputsPerState);
  cellCount_ = LoadU16(spec + kSpecCellCount);
  actionListCount_ = listCount;
  DecodeLists();
}

void ResolvedSpec::DecodeLists() {
  lists_.clear();
  decoded_.clear();
  if (actionLists_ == nullptr || actions_.size() != actionListCount_ || actionListCount_ == 0) return;
  std::size_t total = 0;
  for (std::uint16_t i = 0; i < actionListCount_; ++i) {
    if (actions_[i] != nullptr) total += LoadU16(actionLists_ + std::size_t{i} * kListSize + kListCount);
  }
  try {
    lists_.resize(actionListCount_);
    decoded_.reserve(total);
  } catch (const std::bad_alloc&) {
    lists_.clear();
    decoded_.clear();
    return;
  }
  for (std::uint16_t i = 0; i < actionListCount_; ++i) {
    const std::uint16_t count = LoadU16(actionLists_ + std::size_t{i} * kListSize + kListCount);
    lists_[i] = {static_cast<std::uint32_t>(decoded_.size()), count, actions_[i] != nullptr};
    if (actions_[i] == nullptr) continue;
    for (std::uint16_t a = 0; a < count; ++a)
      decoded_.push_back(DecodeAction(actions_[i] + std::size_t{a} * kActionSize));
  }
}

const std::uint8_t* ResolvedSpec::ResolveKeyFields(std::uint16_t index) const {
  return KeyFieldsOf(*image_, lookups_ + std::size_t{index} * kLookupSize);
}

const std::uint8_t* ResolvedSpec::ResolveActions(std::uint16_t index) const {
  return ActionsOf(*image_, actionLists_ + std::size_t{index} * kListSize);
}

}  // namespace Correlators
