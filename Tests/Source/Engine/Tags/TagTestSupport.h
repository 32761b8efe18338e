#pragma once
// Helpers shared by the tag tests: tags by class and number, sets built from lists, and the tags of a
// collection in enumeration order.

#include "Source/Core/Tags/ITagSet.h"
#include "Source/Engine/Tags/TagSet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

namespace TagTest {

constexpr std::uint64_t Tag(std::uint16_t tagClass, std::uint32_t number) {
  return (std::uint64_t{tagClass} << 32) | number;
}

struct Releaser {
  void operator()(IComponent* p) const {
    if (p != nullptr) p->Release();
  }
};
using SetPtr = std::unique_ptr<Tags::ITagSet, Releaser>;
using CollectionPtr = std::unique_ptr<Tags::ITagCollection, Releaser>;

inline NTSTATUS AddTags(Tags::ITagSet* set, const std::vector<std::uint64_t>& values) {
  std::vector<_QV_TAG> tags;
  for (std::uint64_t v : values) tags.push_back({v});
  std::vector<const _QV_TAG*> pointers;
  for (const _QV_TAG& t : tags) pointers.push_back(&t);
  return set->PopulateByArray(pointers.data(), static_cast<std::uint32_t>(pointers.size()));
}

inline SetPtr MakeSet(const std::vector<std::uint64_t>& values = {}) {
  Tags::ITagSet* raw = nullptr;
  EXPECT_EQ(Tags::CreateTagSet(nullptr, &raw), STATUS_SUCCESS);
  SetPtr set(raw);
  if (!values.empty()) {
    EXPECT_EQ(AddTags(set.get(), values), STATUS_SUCCESS);
  }
  return set;
}

inline CollectionPtr Produce(Tags::ITagSet* set, std::uint8_t share) {
  Tags::ITagCollection* raw = nullptr;
  EXPECT_EQ(set->ProduceTagCollection(share, &raw), STATUS_SUCCESS);
  return CollectionPtr(raw);
}

// Every tag of the collection in enumeration order; the walk must end with STATUS_NO_MORE_ENTRIES.
inline std::vector<std::uint64_t> Enumerate(Tags::ITagCollection* collection, std::uint32_t flags = 0) {
  std::vector<std::uint64_t> out;
  std::uint8_t context[8] = {};
  std::uint32_t length = 8;
  _QV_TAG tag{};
  NTSTATUS status = collection->GetFirstTag(flags, context, &length, &tag);
  while (status == STATUS_SUCCESS) {
    out.push_back(tag.Value);
    status = collection->GetNextTag(context, &length, &tag);
  }
  EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
  return out;
}

inline std::vector<std::uint64_t> TagsOf(Tags::ITagSet* set) { return Enumerate(Produce(set, 0).get()); }

}  // namespace TagTest
