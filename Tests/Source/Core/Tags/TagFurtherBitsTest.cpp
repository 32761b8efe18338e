// Tags that differ only in their further bits (48-63) are one tag to a set: a small key spelt with
// further bits lives in the array, the plain spelling in the bitmap, and every operation must give the
// answer it gives for the plain spelling.

#include "Source/Core/Storage/StorageManager.h"
#include "Source/Core/Tags/TagRecord.h"
#include "Source/Core/Tags/TagSet.h"

#include "Tests/Source/Core/Tags/TagTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using TagTest::AddTags;
using TagTest::CollectionPtr;
using TagTest::Enumerate;
using TagTest::MakeSet;
using TagTest::Produce;
using TagTest::SetPtr;
using TagTest::Tag;
using TagTest::TagsOf;

constexpr std::uint64_t kFurther = 0x0001000000000000ull;
constexpr std::uint64_t kAllFurther = 0xFFFF000000000000ull;

std::uint8_t Ask(NTSTATUS (Tags::ITagSet::*query)(Tags::ITagSet*, std::uint8_t*), Tags::ITagSet* a, Tags::ITagSet* b) {
  std::uint8_t answer = 0xEE;
  EXPECT_EQ((a->*query)(b, &answer), STATUS_SUCCESS);
  return answer;
}

std::uint32_t CountOf(Tags::ITagSet* set) {
  std::uint32_t count = 0xEEEE;
  EXPECT_EQ(Produce(set, 1)->GetTagCount(&count), STATUS_SUCCESS);
  return count;
}

std::uint8_t Exists(Tags::ITagCollection* collection, std::uint64_t value) {
  const _QV_TAG tag{value};
  return collection->TagExists(&tag);
}

// A record definition with the two tag attributes, and a descriptor from the storage manager.
struct Record {
  _STM_FIELD_DEFINITION fields[2] = {{Tags::GUID_BITMAP_0, 3, 64}, {Tags::GUID_LONG_TAGS, 3, 0x10000}};
  _STM_RECORD_DEFINITION definition{2, fields};
  std::unique_ptr<_STM_RECORD_DESCRIPTOR, decltype(&StorageManager::FreeRecordDescriptor)> descriptor{
      StorageManager::AllocateRecordDescriptor(2), &StorageManager::FreeRecordDescriptor};
};

// Every set operation over two spellings `x` and `y` of one small key `key`; `x` is the one added first.
void CheckSameKey(std::uint64_t x, std::uint64_t y, std::uint32_t key) {
  SCOPED_TRACE(::testing::Message() << std::hex << "x=" << x << " y=" << y);
  auto setX = MakeSet({x});
  auto setY = MakeSet({y});

  // Adding both keeps one tag, the first.
  auto both = MakeSet({x, y});
  EXPECT_EQ(CountOf(both.get()), 1u);
  EXPECT_EQ(TagsOf(both.get()), (std::vector<std::uint64_t>{x}));
  const std::uint64_t value = y;
  const _TAG_VALUE item{Tags::kTagValueTypeU64, 8, &value};
  const _TAG_VALUES config{1, &item};
  auto configured = MakeSet({x});
  ASSERT_EQ(configured->PopulateByConfig(&config), STATUS_SUCCESS);
  EXPECT_EQ(TagsOf(configured.get()), (std::vector<std::uint64_t>{x}));

  // Comparisons and look-ups agree with each other.
  EXPECT_EQ(Ask(&Tags::ITagSet::IsEqual, setX.get(), setY.get()), 1);
  EXPECT_EQ(Ask(&Tags::ITagSet::IsSubset, setX.get(), setY.get()), 1);
  EXPECT_EQ(Ask(&Tags::ITagSet::IsSuperset, setX.get(), setY.get()), 1);
  EXPECT_EQ(Ask(&Tags::ITagSet::IsEqual, both.get(), setY.get()), 1);
  CollectionPtr collection = Produce(setX.get(), 1);
  EXPECT_EQ(Exists(collection.get(), y), 1);
  Tags::ITagCollection* raw = nullptr;
  ASSERT_EQ(collection->Duplicate(&raw), STATUS_SUCCESS);
  CollectionPtr duplicate(raw);
  EXPECT_EQ(Exists(duplicate.get(), y), 1);

  // Union and difference.
  auto united = MakeSet({x});
  ASSERT_EQ(united->PopulateByCollection(Produce(setY.get(), 1).get(), 0), STATUS_SUCCESS);
  EXPECT_EQ(TagsOf(united.get()), (std::vector<std::uint64_t>{x}));
  auto reduced = MakeSet({x, 700});
  ASSERT_EQ(reduced->RemoveByCollection(Produce(setY.get(), 1).get()), STATUS_SUCCESS);
  EXPECT_EQ(TagsOf(reduced.get()), (std::vector<std::uint64_t>{700}));
  auto emptied = MakeSet({x});
  const _QV_TAG other{y};
  const _QV_TAG* list[] = {&other};
  ASSERT_EQ(emptied->RemoveByArray(list, 1), STATUS_SUCCESS);
  std::uint8_t empty = 0;
  ASSERT_EQ(emptied->IsEmpty(&empty), STATUS_SUCCESS);
  EXPECT_EQ(empty, 1);

  // Limits go by the key, never by the part that holds the tag.
  EXPECT_EQ(Ask(&Tags::ITagSet::TagExistsInLimits, setX.get(), setY.get()), 1);
  auto above = MakeSet({key + 1u, Tag(1, 0)});
  EXPECT_EQ(Ask(&Tags::ITagSet::TagExistsInLimits, setX.get(), above.get()), 0);
  if (key > 0) {
    auto below = MakeSet({0, key - 1u});
    EXPECT_EQ(Ask(&Tags::ITagSet::TagExistsInLimits, setX.get(), below.get()), 0);
  }
  auto ranged = MakeSet({x, 700});
  auto wide = MakeSet({0, 1000});
  ASSERT_EQ(ranged->RemoveByLimits(Produce(wide.get(), 1).get()), STATUS_SUCCESS);
  EXPECT_EQ(TagsOf(ranged.get()), (std::vector<std::uint64_t>{x})) << "a small key is not removed by limits";

  // A record keeps the spelling and reads back equal.
  Record record;
  ASSERT_NE(record.descriptor, nullptr);
  auto stored = MakeSet({x, 700});
  ASSERT_EQ(stored->WriteToRecordDescriptor(&record.definition, record.descriptor.get()), STATUS_SUCCESS);
  auto reread = MakeSet({y});
  ASSERT_EQ(reread->PopulateByRecordDescriptor(&record.definition, record.descriptor.get()), STATUS_SUCCESS);
  EXPECT_EQ(TagsOf(reread.get()), (std::vector<std::uint64_t>{x, 700})) << "the stored tag comes first and stays";
  auto fresh = MakeSet();
  ASSERT_EQ(fresh->PopulateByRecordDescriptor(&record.definition, record.descriptor.get()), STATUS_SUCCESS);
  EXPECT_EQ(TagsOf(fresh.get()), (std::vector<std::uint64_t>{x, 700}));
}

TEST(TagFurtherBitsTest, BothSpellingsOfASmallKeyAreOneTagToEveryOperation) {
  struct Pair {
    std::uint64_t plain;
    std::uint64_t further;
  };
  const Pair pairs[] = {
      {0, kFurther | 0},
      {5, kFurther | 5},
      {5, kAllFurther | 5},
      {511, kFurther | 511},
      {300, 0x8000000000000000ull | 300},
  };
  for (const Pair& p : pairs) {
    CheckSameKey(p.plain, p.further, static_cast<std::uint32_t>(p.plain));
    CheckSameKey(p.further, p.plain, static_cast<std::uint32_t>(p.plain));
  }
}

TEST(TagFurtherBitsTest, EnumerationAndFirstByKeyFollowKeyOrder) {
  // Two sets with the same keys, each spelt the other way round.
  auto a = MakeSet({kFurther | 5, 3, 600, Tag(1, 2)});
  auto b = MakeSet({kFurther | 3, 5, 600, Tag(1, 2)});
  EXPECT_EQ(TagsOf(a.get()), (std::vector<std::uint64_t>{3, kFurther | 5, 600, Tag(1, 2)}));
  EXPECT_EQ(TagsOf(b.get()), (std::vector<std::uint64_t>{kFurther | 3, 5, 600, Tag(1, 2)}));
  EXPECT_EQ(Ask(&Tags::ITagSet::IsEqual, a.get(), b.get()), 1);
  EXPECT_EQ(Enumerate(Produce(a.get(), 1).get(), Tags::kEnumerateArrayOnly),
            (std::vector<std::uint64_t>{600, Tag(1, 2)}));

  // No tag of {(1 << 48) | 3} lies in [5, 10]; the first look-up never falls back to the array's start.
  auto lone = MakeSet({kFurther | 3});
  auto limits = MakeSet({5, 10});
  EXPECT_EQ(Ask(&Tags::ITagSet::TagExistsInLimits, lone.get(), limits.get()), 0);
  auto mixed = MakeSet({kFurther | 3, 8});
  EXPECT_EQ(Ask(&Tags::ITagSet::TagExistsInLimits, mixed.get(), limits.get()), 1);
  auto past = MakeSet({kFurther | 3, kFurther | 11});
  EXPECT_EQ(Ask(&Tags::ITagSet::TagExistsInLimits, past.get(), limits.get()), 0);
  auto within = MakeSet({kFurther | 3, kFurther | 7});
  EXPECT_EQ(Ask(&Tags::ITagSet::TagExistsInLimits, within.get(), limits.get()), 1);
}

TEST(TagFurtherBitsTest, ARecordHoldingOneKeyInBothPartsIsRefused) {
  Record record;
  ASSERT_NE(record.descriptor, nullptr);
  auto writer = MakeSet({5});
  ASSERT_EQ(writer->WriteToRecordDescriptor(&record.definition, record.descriptor.get()), STATUS_SUCCESS);
  auto arrayPart = MakeSet({kFurther | 5});
  Record arrayRecord;
  ASSERT_EQ(arrayPart->WriteToRecordDescriptor(&arrayRecord.definition, arrayRecord.descriptor.get()), STATUS_SUCCESS);
  // The bitmap of the first record with the array of the second: key 5 twice.
  std::swap(record.descriptor->Fields[1], arrayRecord.descriptor->Fields[1]);
  auto reader = MakeSet({1, 1000});
  EXPECT_EQ(reader->PopulateByRecordDescriptor(&record.definition, record.descriptor.get()), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(TagsOf(reader.get()), (std::vector<std::uint64_t>{1, 1000}));
}

}  // namespace
