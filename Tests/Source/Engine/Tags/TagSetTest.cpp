#include "Source/Engine/Tags/TagSet.h"

#include "Tests/Source/Engine/Tags/TagTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using TagTest::AddTags;
using TagTest::Enumerate;
using TagTest::MakeSet;
using TagTest::Produce;
using TagTest::Tag;
using TagTest::TagsOf;

std::uint8_t Ask(NTSTATUS (Tags::ITagSet::*query)(Tags::ITagSet*, std::uint8_t*), Tags::ITagSet* a, Tags::ITagSet* b) {
  std::uint8_t answer = 0xEE;
  EXPECT_EQ((a->*query)(b, &answer), STATUS_SUCCESS);
  return answer;
}

TEST(TagSetTest, FreshSetIsEmptyEqualAndSubsetOfAnything) {
  auto fresh = MakeSet();
  auto other = MakeSet();
  auto full = MakeSet({1, 600, Tag(2, 2)});
  std::uint8_t empty = 0;
  ASSERT_EQ(fresh->IsEmpty(&empty), STATUS_SUCCESS);
  EXPECT_EQ(empty, 1);
  EXPECT_EQ(Ask(&Tags::ITagSet::IsEqual, fresh.get(), other.get()), 1);
  EXPECT_EQ(Ask(&Tags::ITagSet::IsSubset, fresh.get(), full.get()), 1);
  EXPECT_EQ(Ask(&Tags::ITagSet::IsSuperset, full.get(), fresh.get()), 1);
  EXPECT_EQ(Ask(&Tags::ITagSet::IsSubset, full.get(), fresh.get()), 0);
}

TEST(TagSetTest, Comparisons) {
  struct Case {
    std::vector<std::uint64_t> a;
    std::vector<std::uint64_t> b;
    std::uint8_t equal;
    std::uint8_t subset;    // a within b
    std::uint8_t superset;  // a holds b
  };
  const Case cases[] = {
      {{1, 600}, {600, 1}, 1, 1, 1},
      {{1, 600}, {1, 600, 700}, 0, 1, 0},
      {{1, 600, 700}, {1, 600}, 0, 0, 1},
      {{1, 600}, {2, 600}, 0, 0, 0},
      {{Tag(1, 5)}, {Tag(2, 5)}, 0, 0, 0},                          // same number, other class
      {{0xAB00000000000400ull}, {0x0000000000000400ull}, 1, 1, 1},  // further bits take no part
  };
  for (const Case& c : cases) {
    auto a = MakeSet(c.a);
    auto b = MakeSet(c.b);
    EXPECT_EQ(Ask(&Tags::ITagSet::IsEqual, a.get(), b.get()), c.equal);
    EXPECT_EQ(Ask(&Tags::ITagSet::IsSubset, a.get(), b.get()), c.subset);
    EXPECT_EQ(Ask(&Tags::ITagSet::IsSuperset, a.get(), b.get()), c.superset);
  }
}

TEST(TagSetTest, SharedCollectionSeesLaterAdditionsCopyDoesNot) {
  auto set = MakeSet({1, 600});
  auto shared = Produce(set.get(), 1);
  auto copy = Produce(set.get(), 0);
  ASSERT_EQ(AddTags(set.get(), {2, 700}), STATUS_SUCCESS);
  EXPECT_EQ(Enumerate(shared.get()), (std::vector<std::uint64_t>{1, 2, 600, 700}));
  EXPECT_EQ(Enumerate(copy.get()), (std::vector<std::uint64_t>{1, 600}));
  // The shared state outlives the set that made it.
  set.reset();
  EXPECT_EQ(Enumerate(shared.get()), (std::vector<std::uint64_t>{1, 2, 600, 700}));
}

TEST(TagSetTest, PopulateByCollectionSharesOrUnites) {
  auto source = MakeSet({5, 900});
  auto collection = Produce(source.get(), 1);

  auto uniting = MakeSet({6});
  ASSERT_EQ(uniting->PopulateByCollection(collection.get(), 0), STATUS_SUCCESS);
  EXPECT_EQ(TagsOf(uniting.get()), (std::vector<std::uint64_t>{5, 6, 900}));
  ASSERT_EQ(AddTags(uniting.get(), {7}), STATUS_SUCCESS);
  EXPECT_EQ(TagsOf(source.get()), (std::vector<std::uint64_t>{5, 900}));

  auto sharing = MakeSet({6});
  ASSERT_EQ(sharing->PopulateByCollection(collection.get(), 1), STATUS_SUCCESS);
  EXPECT_EQ(TagsOf(sharing.get()), (std::vector<std::uint64_t>{5, 900})) << "the set's own tags are replaced";
  ASSERT_EQ(AddTags(sharing.get(), {8}), STATUS_SUCCESS);
  EXPECT_EQ(TagsOf(source.get()), (std::vector<std::uint64_t>{5, 8, 900})) << "one state, seen by both";

  EXPECT_EQ(sharing->PopulateByCollection(nullptr, 1), STATUS_INVALID_PARAMETER);
}

TEST(TagSetTest, RemovalOperations) {
  auto set = MakeSet({1, 2, 600, 700, Tag(1, 1)});
  auto removeSet = MakeSet({2, 700, 800});
  auto removeCollection = Produce(removeSet.get(), 1);
  ASSERT_EQ(set->RemoveByCollection(removeCollection.get()), STATUS_SUCCESS);
  EXPECT_EQ(TagsOf(set.get()), (std::vector<std::uint64_t>{1, 600, Tag(1, 1)}));

  const _QV_TAG one{1};
  const _QV_TAG absent{9999};
  const _QV_TAG* list[] = {&one, &absent};
  ASSERT_EQ(set->RemoveByArray(list, 2), STATUS_SUCCESS);
  EXPECT_EQ(TagsOf(set.get()), (std::vector<std::uint64_t>{600, Tag(1, 1)}));

  ASSERT_EQ(set->RemoveAll(), STATUS_SUCCESS);
  std::uint8_t empty = 0;
  ASSERT_EQ(set->IsEmpty(&empty), STATUS_SUCCESS);
  EXPECT_EQ(empty, 1);

  // Removal on a set that never held a state does nothing and succeeds.
  auto fresh = MakeSet();
  EXPECT_EQ(fresh->RemoveByArray(list, 2), STATUS_SUCCESS);
  EXPECT_EQ(fresh->RemoveByCollection(removeCollection.get()), STATUS_SUCCESS);
  EXPECT_EQ(fresh->RemoveAll(), STATUS_SUCCESS);
}

TEST(TagSetTest, RemoveByLimits) {
  struct Case {
    std::vector<std::uint64_t> limits;
    std::vector<std::uint64_t> left;
  };
  const std::vector<std::uint64_t> start = {7, 999, 1000, 1500, 2000, 2001};
  const Case cases[] = {
      {{1000, 2000}, {7, 999, 2001}},
      {{1500}, {7, 999, 1000, 2000, 2001}},  // one tag: exactly that array tag
      {{7}, start},                          // bitmap tags are not removed by limits
      {{}, start},                           // no limits: nothing within them
  };
  for (const Case& c : cases) {
    auto set = MakeSet(start);
    auto limitSet = MakeSet(c.limits);
    auto limits = Produce(limitSet.get(), 1);
    EXPECT_EQ(set->RemoveByLimits(limits.get()), STATUS_SUCCESS);
    EXPECT_EQ(TagsOf(set.get()), c.left) << c.limits.size();
  }
}

TEST(TagSetTest, TagExistsInLimits) {
  struct Case {
    std::vector<std::uint64_t> set;
    std::vector<std::uint64_t> limits;
    std::uint8_t exists;
  };
  const Case cases[] = {
      {{1500}, {1000, 2000}, 1},
      {{999, 2001}, {1000, 2000}, 0},
      {{30}, {10, 40}, 1},
      {{50, 700}, {10, 40}, 0},  // the first tag from 10 on is 50, past 40
      {{Tag(1, 3)}, {1000, Tag(1, 5)}, 1},
      {{Tag(2, 3)}, {1000, Tag(1, 5)}, 0},  // class decides before number
      {{1500}, {1500}, 1},
      {{}, {1, 2}, 0},
      {{5}, {}, 0},
  };
  for (const Case& c : cases) {
    auto set = MakeSet(c.set);
    auto limits = MakeSet(c.limits);
    std::uint8_t exists = 0xEE;
    ASSERT_EQ(set->TagExistsInLimits(limits.get(), &exists), STATUS_SUCCESS);
    EXPECT_EQ(exists, c.exists) << (c.set.empty() ? 0 : c.set[0]);
  }
}

TEST(TagSetTest, PopulateByConfigKeepsSetOnBadValue) {
  const std::uint64_t good = 1234;
  const std::uint32_t shortValue = 1;
  const _TAG_VALUE items[] = {{3, 8, &good}, {3, 4, &shortValue}};
  const _TAG_VALUES bad{2, items};
  const _TAG_VALUES fine{1, items};
  auto set = MakeSet({1});
  EXPECT_EQ(set->PopulateByConfig(&bad), STATUS_QV_BAD_TAG_VALUE);
  EXPECT_EQ(TagsOf(set.get()), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(set->PopulateByConfig(&fine), STATUS_SUCCESS);
  EXPECT_EQ(TagsOf(set.get()), (std::vector<std::uint64_t>{1, 1234}));
}

TEST(TagSetTest, QueryInterfaceAnswersComponentAndTagSet) {
  auto set = MakeSet();
  struct Case {
    std::uint32_t id;
    NTSTATUS status;
  };
  const Case cases[] = {
      {1000, STATUS_SUCCESS}, {2100, STATUS_SUCCESS}, {1001, STATUS_NOINTERFACE}, {2101, STATUS_NOINTERFACE}};
  for (const Case& c : cases) {
    void* out = reinterpret_cast<void*>(0x1);
    const std::uint32_t before = set->GetRefCountUnsafe();
    EXPECT_EQ(set->QueryInterface(c.id, &out), c.status) << c.id;
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(out, static_cast<void*>(set.get()));
      EXPECT_EQ(set->GetRefCountUnsafe(), before + 1);
      static_cast<Tags::ITagSet*>(out)->Release();
    } else {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(set->GetRefCountUnsafe(), before);
    }
  }
}

TEST(TagSetTest, ClassFactoryGivesComponentWithContext) {
  int context = 0;
  IComponent* component = nullptr;
  ASSERT_EQ(Tags::TagSet::CreateInstance(&context, &component), STATUS_SUCCESS);
  ASSERT_NE(component, nullptr);
  EXPECT_EQ(component->GetRefCountUnsafe(), 1u);
  EXPECT_EQ(component->GetConfigurationContext(), &context);
  void* out = nullptr;
  ASSERT_EQ(component->QueryInterface(Tags::ITagSet::kInterfaceId, &out), STATUS_SUCCESS);
  component->Release();  // the interface reference keeps the set alive
  TagTest::SetPtr set(static_cast<Tags::ITagSet*>(out));
  EXPECT_EQ(set->GetRefCountUnsafe(), 1u);
  ASSERT_EQ(TagTest::AddTags(set.get(), {600}), STATUS_SUCCESS);
  EXPECT_EQ(Produce(set.get(), 1)->GetConfigurationContext(), &context);
}

}  // namespace
