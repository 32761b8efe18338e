// The program's class table: its order, and that it builds the embedded configuration with the real
// core classes.

#include "Source/Morvekd/Program/ClassTable/DaemonClassTable.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Component/ComponentManager.h"
#include "Source/Core/Configuration/ConfigurationManager.h"
#include "Source/Core/Tags/ITagSet.h"

namespace {

TEST(DaemonClassTable, HoldsTheFortySixClassesOnceEachInTableOrder) {
  const auto table = Morvekd::DaemonClassTable();
  ASSERT_EQ(table.size(), 46u);
  EXPECT_EQ(table[0].classId, ClassIds::kConfigurationManager);
  EXPECT_EQ(table[2].classId, ClassIds::kErrorManager);
  EXPECT_EQ(table[7].classId, ClassIds::kBusBridge);
  EXPECT_EQ(table[45].classId, ClassIds::kConfigurationLoadedActor);
  std::set<std::uint32_t> ids;
  for (const Com::ClassTableRow& row : table) {
    EXPECT_TRUE(ids.insert(row.classId).second) << "class listed twice: " << std::hex << row.classId;
    EXPECT_FALSE(row.className.empty());
    EXPECT_NE(row.factory, nullptr) << row.className;
  }
}

TEST(DaemonClassTable, ANotBuiltRowAnswersNotImplementedWithoutAComponent) {
  for (const Com::ClassTableRow& row : Morvekd::DaemonClassTable()) {
    if (row.factory != &Com::ClassNotBuilt) continue;
    IComponent* out = reinterpret_cast<IComponent*>(0x1);
    EXPECT_EQ(row.factory(nullptr, &out), STATUS_NOT_IMPLEMENTED) << row.className;
    EXPECT_EQ(out, nullptr) << row.className;
  }
}

// The component manager over the program's table loads the embedded configuration's module and
// creates a core class by its class id.
TEST(DaemonClassTable, TheManagerOverItLoadsTheEmbeddedConfiguration) {
  auto zero = ConfigurationManager::EmbeddedConfigZero();
  std::vector<std::uint8_t> bytes(zero.begin(), zero.end());
  ASSERT_EQ(ConfigurationManager::ValidateAndFixUpConfig(bytes.data(), bytes.size()), STATUS_SUCCESS);
  const _COMPONENT_CONFIGURATION_EX configuration{bytes.data(), bytes.size()};
  Com::IComponentManager* manager = nullptr;
  void* capability = nullptr;
  ASSERT_EQ(Com::ComponentManager::CreateComponentManager(nullptr, Morvekd::DaemonClassTable(), &manager, &capability),
            STATUS_SUCCESS);
  void* context = nullptr;
  ASSERT_EQ(manager->InitializeComponents(&configuration, &context), STATUS_SUCCESS);
  void* set = nullptr;
  EXPECT_EQ(Com::CreateClassInstance(context, ClassIds::kTagSet, Tags::ITagSet::kInterfaceId, &set), STATUS_SUCCESS);
  ASSERT_NE(set, nullptr);
  static_cast<Tags::ITagSet*>(set)->Release();
  // A class of the configuration whose row is not built yet, while there is one, answers so.
  const auto listed = [&](std::uint32_t id) {
    void* probe = nullptr;
    const NTSTATUS status = Com::CreateClassInstance(context, id, IComponent::kInterfaceId, &probe);
    if (probe != nullptr) static_cast<IComponent*>(probe)->Release();
    return status;
  };
  for (const Com::ClassTableRow& row : Morvekd::DaemonClassTable()) {
    if (row.factory == &Com::ClassNotBuilt && !ClassIds::IsPrivateClass(row.classId) &&
        listed(row.classId) != STATUS_NOINTERFACE) {
      EXPECT_EQ(listed(row.classId), STATUS_NOT_IMPLEMENTED) << row.className;
      break;
    }
  }
  void* results = nullptr;
  EXPECT_EQ(Com::CreateClassInstance(context, ClassIds::kResultSet, IComponent::kInterfaceId, &results),
            STATUS_SUCCESS);
  if (results != nullptr) static_cast<IComponent*>(results)->Release();
  EXPECT_EQ(manager->UninitializeComponents(context), STATUS_SUCCESS);
  manager->Release();
}

}  // namespace
