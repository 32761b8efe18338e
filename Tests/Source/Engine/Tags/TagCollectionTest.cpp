#include "Source/Engine/Tags/TagCollection.h"

#include "Tests/Source/Engine/Tags/TagTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using TagTest::Enumerate;
using TagTest::MakeSet;
using TagTest::Produce;
using TagTest::Tag;

TEST(TagCollectionTest, ShortBufferIsRefusedAndEightIsReported) {
  auto set = MakeSet({3});
  auto collection = Produce(set.get(), 1);
  EXPECT_EQ(collection->GetEnumContextLength(), 8u);
  std::uint8_t context[8] = {};
  _QV_TAG tag{0x55};
  for (std::uint32_t offered : {0u, 4u, 7u}) {
    std::uint32_t length = offered;
    EXPECT_EQ(collection->GetFirstTag(0, context, &length, &tag), STATUS_BUFFER_TOO_SMALL) << offered;
    EXPECT_EQ(length, 8u);
    length = offered;
    EXPECT_EQ(collection->GetNextTag(context, &length, &tag), STATUS_BUFFER_TOO_SMALL) << offered;
    EXPECT_EQ(length, 8u);
  }
  EXPECT_EQ(tag.Value, 0x55u);
  std::uint32_t length = 64;
  ASSERT_EQ(collection->GetFirstTag(0, context, &length, &tag), STATUS_SUCCESS);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(tag.Value, 3u);
}

TEST(TagCollectionTest, EndOfListIsReportedAndRepeated) {
  auto set = MakeSet({3, Tag(1, 1)});
  auto collection = Produce(set.get(), 0);
  std::uint8_t context[8] = {};
  std::uint32_t length = 8;
  _QV_TAG tag{};
  ASSERT_EQ(collection->GetFirstTag(0, context, &length, &tag), STATUS_SUCCESS);
  ASSERT_EQ(collection->GetNextTag(context, &length, &tag), STATUS_SUCCESS);
  EXPECT_EQ(tag.Value, Tag(1, 1));
  EXPECT_EQ(collection->GetNextTag(context, &length, &tag), STATUS_NO_MORE_ENTRIES);
  EXPECT_EQ(collection->GetNextTag(context, &length, &tag), STATUS_NO_MORE_ENTRIES);
  EXPECT_EQ(tag.Value, Tag(1, 1));

  auto empty = MakeSet();
  auto none = Produce(empty.get(), 1);
  EXPECT_EQ(none->GetFirstTag(0, context, &length, &tag), STATUS_NO_MORE_ENTRIES);
}

TEST(TagCollectionTest, ArrayOnlyFlagSkipsBitmapTags) {
  auto set = MakeSet({1, 2, 800, Tag(1, 1)});
  auto collection = Produce(set.get(), 1);
  EXPECT_EQ(Enumerate(collection.get(), Tags::kEnumerateArrayOnly), (std::vector<std::uint64_t>{800, Tag(1, 1)}));
  auto small = MakeSet({1, 2});
  EXPECT_TRUE(Enumerate(Produce(small.get(), 1).get(), Tags::kEnumerateArrayOnly).empty());
}

TEST(TagCollectionTest, UnalignedContextWorks) {
  auto set = MakeSet({1, 700});
  auto collection = Produce(set.get(), 1);
  alignas(8) std::uint8_t bytes[9] = {};
  std::uint32_t length = 8;
  _QV_TAG tag{};
  ASSERT_EQ(collection->GetFirstTag(0, bytes + 1, &length, &tag), STATUS_SUCCESS);
  ASSERT_EQ(collection->GetNextTag(bytes + 1, &length, &tag), STATUS_SUCCESS);
  EXPECT_EQ(tag.Value, 700u);
}

TEST(TagCollectionTest, CountExistsAndDuplicate) {
  auto set = MakeSet({1, 511, 512, Tag(7, 7)});
  auto collection = Produce(set.get(), 1);
  std::uint32_t count = 0;
  ASSERT_EQ(collection->GetTagCount(&count), STATUS_SUCCESS);
  EXPECT_EQ(count, 4u);
  for (std::uint64_t v : std::vector<std::uint64_t>{1, 511, 512, Tag(7, 7)}) {
    const _QV_TAG t{v};
    EXPECT_EQ(collection->TagExists(&t), 1) << v;
  }
  for (std::uint64_t v : std::vector<std::uint64_t>{2, 513, Tag(7, 8), Tag(8, 7)}) {
    const _QV_TAG t{v};
    EXPECT_EQ(collection->TagExists(&t), 0) << v;
  }
  EXPECT_EQ(collection->TagExists(nullptr), 0);

  Tags::ITagCollection* raw = nullptr;
  ASSERT_EQ(collection->Duplicate(&raw), STATUS_SUCCESS);
  TagTest::CollectionPtr duplicate(raw);
  EXPECT_NE(duplicate->GetTagState(), collection->GetTagState());
  ASSERT_EQ(TagTest::AddTags(set.get(), {9}), STATUS_SUCCESS);
  ASSERT_EQ(duplicate->GetTagCount(&count), STATUS_SUCCESS);
  EXPECT_EQ(count, 4u) << "a duplicate is a private copy even of a shared collection";
}

TEST(TagCollectionTest, AnswersNoInterfaceAndCannotBeCreatedByClass) {
  auto set = MakeSet({1});
  auto collection = Produce(set.get(), 1);
  for (std::uint32_t id : {1000u, 2100u, 0u}) {
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(collection->QueryInterface(id, &out), STATUS_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
  }
  IComponent* instance = reinterpret_cast<IComponent*>(0x1);
  EXPECT_EQ(Tags::CreateTagCollectionInstance(nullptr, &instance), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(instance, nullptr);
}

}  // namespace
