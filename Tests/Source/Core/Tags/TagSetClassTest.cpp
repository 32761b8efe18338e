#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Component/ComponentManager.h"
#include "Source/Core/Configuration/ConfigurationManager.h"
#include "Source/Core/Tags/ITagSet.h"
#include "Tests/Source/Core/Tags/TagTestSupport.h"

namespace {

// The daemon's own manager over the embedded configuration, which lists the tag set class.
class TagSetClassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto zero = ConfigurationManager::EmbeddedConfigZero();
    bytes_.assign(zero.begin(), zero.end());
    ASSERT_EQ(ConfigurationManager::ValidateAndFixUpConfig(bytes_.data(), bytes_.size()), STATUS_SUCCESS);
    configuration_ = {bytes_.data(), bytes_.size()};
    void* capability = nullptr;
    ASSERT_EQ(Com::ComponentManager::CreateComponentManager(nullptr, &manager_, &capability), STATUS_SUCCESS);
    ASSERT_EQ(manager_->InitializeComponents(&configuration_, &context_), STATUS_SUCCESS);
  }
  void TearDown() override {
    if (manager_ == nullptr) return;
    if (context_ != nullptr) EXPECT_EQ(manager_->UninitializeComponents(context_), STATUS_SUCCESS);
    manager_->Release();
  }

  TagTest::SetPtr Create() {
    void* out = nullptr;
    EXPECT_EQ(Com::CreateClassInstance(context_, ClassIds::kTagSet, Tags::ITagSet::kInterfaceId, &out), STATUS_SUCCESS);
    return TagTest::SetPtr(static_cast<Tags::ITagSet*>(out));
  }

  std::vector<std::uint8_t> bytes_;
  _COMPONENT_CONFIGURATION_EX configuration_{};
  Com::IComponentManager* manager_ = nullptr;
  void* context_ = nullptr;
};

TEST_F(TagSetClassTest, ManagerCreatesAWorkingEmptySetPerCall) {
  auto first = Create();
  auto second = Create();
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
