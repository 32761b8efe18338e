#pragma once
// The references of one correlator specification that every event follows (its lookups, each lookup's
// key fields, the transition matrix, the action lists and each list's actions), resolved once when the
// specification is installed instead of on each event. Each holds what ConfigImage::Resolve gives for
// that reference, null included, so a call sees the same records either way. Without memory for the
// per-lookup and per-list rows the rows are resolved on use.
//
// The action lists are also kept decoded: each action's packed, unaligned 28-byte record read once
// into an aligned record, with whether the action touches its accumulator worked out.

#include "Source/Engine/Correlators/ConfigImage.h"

#include <cstdint>
#include <vector>

namespace Correlators {

// One action of the blob, read out of its record.
struct DecodedAction {
  std::uint64_t GuardLow;
  std::uint64_t GuardHigh;
  std::uint64_t Operand;
  std::uint16_t Kind;
  std::uint16_t Accumulator;
  // Reads or writes its accumulator, or guards on it: the accumulator must exist.
  bool UsesAccumulator;
};

DecodedAction DecodeAction(const std::uint8_t* action);

class ResolvedSpec {
 public:
  // A list's decoded actions; Valid is false where the list's actions did not resolve.
  struct DecodedList {
    const DecodedAction* Actions;
    std::uint16_t Count;
    bool Valid;
  };

  // `image` must outlive this object or the next Build.
  void Build(const ConfigImage& image, const std::uint8_t* spec);

  const std::uint8_t* Lookups() const { return lookups_; }
  // The key field ids of lookup `index` (< the lookup count; Lookups() not null).
  const std::uint8_t* KeyFields(std::uint16_t index) const {
    return keyFields_.empty() ? ResolveKeyFields(index) : keyFields_[index];
  }
  const std::uint8_t* Matrix() const { return matrix_; }
  const std::uint8_t* ActionLists() const { return actionLists_; }
  // The actions of list `index` (< the list count; ActionLists() not null).
  const std::uint8_t* Actions(std::uint16_t index) const {
    return actions_.empty() ? ResolveActions(index) : actions_[index];
  }
  // True when every list is decoded (not without memory); then Decoded serves any list index.
  bool HasDecodedLists() const { return !lists_.empty(); }
  DecodedList Decoded(std::uint16_t index) const {
    const ListRow& row = lists_[index];
    return {decoded_.data() + row.First, row.Count, row.Valid};
  }
  std::uint16_t InputsPerState() const { return inputsPerState_; }
  std::uint16_t CellCount() const { return cellCount_; }
  std::uint16_t ActionListCount() const { return actionListCount_; }

 private:
  const std::uint8_t* ResolveKeyFields(std::uint16_t index) const;
  const std::uint8_t* ResolveActions(std::uint16_t index) const;

  struct ListRow {
    std::uint32_t First;
    std::uint16_t Count;
    bool Valid;
  };
  void DecodeLists();

  const ConfigImage* image_ = nullptr;
  std::uint16_t inputsPerState_ = 0;
  std::uint16_t cellCount_ = 0;
  std::uint16_t actionListCount_ = 0;
  const std::uint8_t* lookups_ = nullptr;
  const std::uint8_t* matrix_ = nullptr;
  const std::uint8_t* actionLists_ = nullptr;
  std::vector<const std::uint8_t*> keyFields_;  // empty: resolved on use
  std::vector<const std::uint8_t*> actions_;
  std::vector<ListRow> lists_;  // empty: the raw lists are read on use
  std::vector<DecodedAction> decoded_;
};

}  // namespace Correlators
