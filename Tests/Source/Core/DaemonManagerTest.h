#pragma once
// A fixture holding the process's component manager over the core's classes (the embedded
// configuration's other classes not built), with a context built from the embedded configuration, so
// tests can create the core's classes by class id.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Source/Core/Component/ComponentManager.h"
#include "Source/Core/Configuration/ConfigurationManager.h"
#include "Tests/Source/Core/Component/ZeroClassTable.h"

class DaemonManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto zero = ConfigurationManager::EmbeddedConfigZero();
    bytes_.assign(zero.begin(), zero.end());
    ASSERT_EQ(ConfigurationManager::ValidateAndFixUpConfig(bytes_.data(), bytes_.size()), STATUS_SUCCESS);
    configuration_ = {bytes_.data(), bytes_.size()};
    void* capability = nullptr;
    classes_ = ZeroClasses::Table(&Com::ClassNotBuilt, ZeroClasses::CoreRows());
    ASSERT_EQ(Com::ComponentManager::CreateComponentManager(nullptr, classes_, &manager_, &capability), STATUS_SUCCESS);
    ASSERT_EQ(manager_->InitializeComponents(&configuration_, &context_), STATUS_SUCCESS);
  }
  void TearDown() override {
    if (manager_ == nullptr) return;
    if (context_ != nullptr) {
      EXPECT_EQ(manager_->UninitializeComponents(context_), STATUS_SUCCESS);
    }
    manager_->Release();
  }

  // Interface `iid` of a new instance of `classId`, or null after a failed expectation.
  void* Create(std::uint32_t classId, std::uint32_t iid) {
    void* out = nullptr;
    EXPECT_EQ(Com::CreateClassInstance(context_, classId, iid, &out), STATUS_SUCCESS) << std::hex << classId;
    return out;
  }

  std::vector<Com::ClassTableRow> classes_;
  std::vector<std::uint8_t> bytes_;
  _COMPONENT_CONFIGURATION_EX configuration_{};
  Com::IComponentManager* manager_ = nullptr;
  void* context_ = nullptr;
};
