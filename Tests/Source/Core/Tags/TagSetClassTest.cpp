#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Tags/ITagSet.h"
#include "Tests/Source/Core/DaemonManagerTest.h"
#include "Tests/Source/Core/Tags/TagTestSupport.h"

namespace {

class TagSetClassTest : public DaemonManagerTest {
 protected:
  TagTest::SetPtr CreateSet() {
    return TagTest::SetPtr(static_cast<Tags::ITagSet*>(Create(ClassIds::kTagSet, Tags::ITagSet::kInterfaceId)));
  }
};

TEST_F(TagSetClassTest, ManagerCreatesAWorkingEmptySetPerCall) {
  auto first = CreateSet();
  auto second = CreateSet();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(first->GetRefCountUnsafe(), 1u);  // the factory's own reference was dropped

  std::uint8_t empty = 0;
  ASSERT_EQ(first->IsEmpty(&empty), STATUS_SUCCESS);
  EXPECT_EQ(empty, 1);
  ASSERT_EQ(TagTest::AddTags(first.get(), {7, TagTest::Tag(3, 9)}), STATUS_SUCCESS);
  EXPECT_EQ(TagTest::TagsOf(first.get()), (std::vector<std::uint64_t>{7, TagTest::Tag(3, 9)}));
  EXPECT_EQ(TagTest::TagsOf(second.get()), std::vector<std::uint64_t>{});

  first.reset();
  second.reset();
  EXPECT_TRUE(Com::ModuleCanUnloadNow());
}

TEST_F(TagSetClassTest, AnInterfaceTheSetLacksIsRefused) {
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(Com::CreateClassInstance(context_, ClassIds::kTagSet, InterfaceIds::kEventBus, &out), STATUS_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(Com::ModuleCanUnloadNow());
}

}  // namespace
