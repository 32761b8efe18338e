#include "Source/Core/HardwareInfo/HardwareInfoManager.h"

#include <gtest/gtest.h>

namespace {

using HardwareInfo::HardwareInfoManager;

TEST(HardwareInfoManager, OnePerProcessBetweenCreateAndClose) {
  HardwareInfoManager* manager = nullptr;
  ASSERT_EQ(HardwareInfo::CreateHardwareInfoManager(&manager), STATUS_SUCCESS);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(HardwareInfoManager::Instance(), manager);

  HardwareInfoManager* second = manager;
  EXPECT_EQ(HardwareInfo::CreateHardwareInfoManager(&second), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(HardwareInfoManager::Instance(), manager);

  void* component = nullptr;
  ASSERT_EQ(manager->QueryInterface(IComponent::kInterfaceId, &component), STATUS_SUCCESS);
  EXPECT_EQ(manager->GetRefCountUnsafe(), 2u);
  static_cast<IComponent*>(component)->Release();
  void* property = &component;
  EXPECT_EQ(manager->QueryInterface(InterfaceIds::kHardwareProperty, &property), STATUS_NOINTERFACE);
  EXPECT_EQ(property, nullptr);

  HardwareInfo::CloseHardwareInfoManager(manager);
  EXPECT_EQ(HardwareInfoManager::Instance(), nullptr);
  HardwareInfo::CloseHardwareInfoManager(nullptr);

  ASSERT_EQ(HardwareInfo::CreateHardwareInfoManager(&manager), STATUS_SUCCESS);
  HardwareInfo::CloseHardwareInfoManager(manager);
}

}  // namespace
