#pragma once
// The references of one correlator specification that every event follows (its lookups, each lookup's
// key fields, the transition matrix, the action lists and each list's actions), resolved once when the
// specification is installed instead of on each event. Each holds what ConfigImage::Resolve gives for
// that reference, null included, so a call sees the same records either way. Without memory for the
// per-lookup and per-list rows the rows are resolved on use.

#include "Source/Engine/Correlators/ConfigImage.h"

#include <cstdint>
#include <vector>

namespace Correlators {

class ResolvedSpec {
 public:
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

 private:
  const std::uint8_t* ResolveKeyFields(std::uint16_t index) const;
  const std::uint8_t* ResolveActions(std::uint16_t index) const;

  const ConfigImage* image_ = nullptr;
  const std::uint8_t* lookups_ = nullptr;
  const std::uint8_t* matrix_ = nullptr;
  const std::uint8_t* actionLists_ = nullptr;
  std::vector<const std::uint8_t*> keyFields_;  // empty: resolved on use
  std::vector<const std::uint8_t*> actions_;
};

}  // namespace Correlators
