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

void ResolvedSpec::Build(const ConfigImage& image, const std::uint8_t* spec) {
  image_ = &image;
  const std::uint16_t lookupCount = LoadU16(spec + kSpecLookupCount);
  const std::uint16_t listCount = LoadU16(spec + kSpecActionListCount);
  lookups_ = image.Resolve(spec + kSpecLookups, lookupCount, kLookupSize);
  matrix_ = image.Resolve(spec + kSpecMatrix, LoadU16(spec + kSpecCellCount), kCellSize);
  actionLists_ = image.Resolve(spec + kSpecActionLists, listCount, kListSize);
  ResolveRows(keyFields_, lookups_, lookupCount, kLookupSize, [&](const std::uint8_t* r) { return KeyFieldsOf(image, r); });
  ResolveRows(actions_, actionLists_, listCount, kListSize, [&](const std::uint8_t* r) { return ActionsOf(image, r); });
}

const std::uint8_t* ResolvedSpec::ResolveKeyFields(std::uint16_t index) const {
  return KeyFieldsOf(*image_, lookups_ + std::size_t{index} * kLookupSize);
}

const std::uint8_t* ResolvedSpec::ResolveActions(std::uint16_t index) const {
  return ActionsOf(*image_, actionLists_ + std::size_t{index} * kListSize);
}

}  // namespace Correlators
