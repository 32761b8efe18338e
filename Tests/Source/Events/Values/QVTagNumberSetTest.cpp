#include "Source/Events/Values/QVTagNumberSet.h"

#include "Source/Engine/Tags/TagSet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

std::vector<std::uint64_t> Values(const QVTagNumberSet& set) {
  std::vector<std::uint64_t> out;
  for (const auto& number : set) out.push_back(number->value());
  return out;
}

// A collection that hands out a script of answers, to reach the failures a real one does not give.
class ScriptedCollection final : public Tags::ITagCollection {
 public:
  struct Step {
    NTSTATUS status;
    std::uint64_t tag;
  };
  ScriptedCollection(std::vector<Step> steps, std::uint32_t contextLength = 8)
      : steps_(std::move(steps)), contextLength_(contextLength) {}

  std::uint32_t AddRef() override { return 1; }
  std::uint32_t Release() override { return 1; }
  std::uint32_t GetRefCountUnsafe() override { return 1; }
  NTSTATUS QueryInterface(std::uint32_t, void** out) override {
    *out = nullptr;
    return STATUS_NOINTERFACE;
  }
  void* GetConfigurationContext() override { return nullptr; }
  std::uint32_t GetEnumContextLength() override { return contextLength_; }
  NTSTATUS GetTagCount(std::uint32_t* count) override {
    *count = static_cast<std::uint32_t>(steps_.size());
    return STATUS_SUCCESS;
  }
  NTSTATUS GetFirstTag(std::uint32_t flags, void* context, std::uint32_t* length, _QV_TAG* tag) override {
    firstFlags = flags;
    next_ = 0;
    return Advance(context, length, tag);
  }
  NTSTATUS GetNextTag(void* context, std::uint32_t* length, _QV_TAG* tag) override {
    return Advance(context, length, tag);
  }
  std::uint8_t TagExists(const _QV_TAG*) override { return 0; }
  NTSTATUS Duplicate(Tags::ITagCollection** out) override {
    *out = nullptr;
    return STATUS_NOT_IMPLEMENTED;
  }
  Tags::TagState* GetTagState() override { return nullptr; }

  std::uint32_t firstFlags = 0xFFFFFFFF;
  std::vector<std::uint32_t> offeredLengths;

 private:
  NTSTATUS Advance(void* context, std::uint32_t* length, _QV_TAG* tag) {
    offeredLengths.push_back(*length);
    std::memset(context, 0xA5, contextLength_);  // the whole context is the caller's to provide
    *length = 8;
    if (next_ >= steps_.size()) return STATUS_NO_MORE_ENTRIES;
    const auto& step = steps_[next_++];
    if (step.status == STATUS_SUCCESS) tag->Value = step.tag;
    return step.status;
  }

  std::vector<Step> steps_;
  std::uint32_t contextLength_;
  std::size_t next_ = 0;
};

TEST(QVTagNumberSetTest, TagsOfARealCollectionInEnumerationOrder) {
  Tags::ITagSet* set = nullptr;
  ASSERT_EQ(Tags::CreateTagSet(nullptr, &set), STATUS_SUCCESS);
  const std::vector<std::uint64_t> added = {0x0000000100000005ull, 900, 3, 0xFFFFFFFFFFFFFFFFull, 511};
  std::vector<_QV_TAG> tags;
  for (std::uint64_t v : added) tags.push_back({v});
  std::vector<const _QV_TAG*> pointers;
  for (const _QV_TAG& t : tags) pointers.push_back(&t);
  ASSERT_EQ(set->PopulateByArray(pointers.data(), static_cast<std::uint32_t>(pointers.size())), STATUS_SUCCESS);
  Tags::ITagCollection* collection = nullptr;
  ASSERT_EQ(set->ProduceTagCollection(1, &collection), STATUS_SUCCESS);

  auto numbers = QVTagNumberSet::setWithTagCollection(collection);
  ASSERT_NE(numbers, nullptr);
  EXPECT_EQ(Values(*numbers), (std::vector<std::uint64_t>{3, 511, 900, 0x0000000100000005ull, 0xFFFFFFFFFFFFFFFFull}));
  const auto probe = QVUInt64Number::numberWithValue(900);
  EXPECT_TRUE(numbers->containsObject(probe.get()));
  collection->Release();
  set->Release();
}

TEST(QVTagNumberSetTest, NeverNil) {
  struct Case {
    const char* name;
    std::vector<ScriptedCollection::Step> steps;
    std::uint32_t contextLength;
    std::vector<std::uint64_t> values;
  };
  const Case cases[] = {
      {"end at once", {}, 8, {}},
      {"short buffer first", {{STATUS_BUFFER_TOO_SMALL, 0}}, 8, {}},
      {"failure first", {{STATUS_UNSUCCESSFUL, 0}}, 8, {}},
      {"failure after two", {{STATUS_SUCCESS, 4}, {STATUS_SUCCESS, 700}, {STATUS_INVALID_PARAMETER, 0}}, 8, {4, 700}},
      {"context larger than 8", {{STATUS_SUCCESS, 4}}, 16, {}},
      {"repeated tag kept once", {{STATUS_SUCCESS, 4}, {STATUS_SUCCESS, 4}}, 8, {4}},
  };
  for (const Case& c : cases) {
    ScriptedCollection collection(c.steps, c.contextLength);
    auto numbers = QVTagNumberSet::setWithTagCollection(&collection);
    ASSERT_NE(numbers, nullptr) << c.name;
    EXPECT_EQ(Values(*numbers), c.values) << c.name;
    if (c.contextLength == 8) {
      EXPECT_EQ(collection.firstFlags, 0u) << c.name;
      for (std::uint32_t offered : collection.offeredLengths) EXPECT_EQ(offered, 8u) << c.name;
    }
  }
  auto none = QVTagNumberSet::setWithTagCollection(nullptr);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->count(), 0u);
}

TEST(QVTagNumberSetTest, AddObjectRefusesNilAndEqualValues) {
  QVTagNumberSet set;
  EXPECT_TRUE(set.addObject(QVUInt64Number::numberWithValue(5)));
  EXPECT_FALSE(set.addObject(QVUInt64Number::numberWithValue(5)));
  EXPECT_FALSE(set.addObject(nullptr));
  EXPECT_TRUE(set.addObject(QVUInt64Number::numberWithValue(1)));
  EXPECT_EQ(Values(set), (std::vector<std::uint64_t>{5, 1}));
  EXPECT_FALSE(set.containsObject(nullptr));
}

}  // namespace
