#pragma once
// Helpers over the generated embedded configuration: a fresh copy of its bytes, and the offsets of its
// records, taken from a relocated copy, so a test can change one field of an unrelocated copy.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Source/Core/Configuration/ConfigurationManager.h"
#include "Source/Core/Configuration/ConfigurationManagerClass.h"

namespace ZeroSupport {

// Loads "Zero" again, named "Next", as the running core's next configuration, which retires the current
// one (its bus waits for its last holder).
inline void LoadZeroAgain() {
  IComponent* component = nullptr;
  ASSERT_EQ(ConfigurationManager::ConfigurationManager::CreateInstance(nullptr, &component), STATUS_SUCCESS);
  auto* manager = static_cast<ConfigurationManager::ConfigurationManager*>(
      static_cast<ConfigurationManager::IConfigurationManager*>(component));
  std::uint8_t* blob = nullptr;
  ASSERT_EQ(ConfigurationManager::ConfigurationManager::ReadEmbeddedConfig(1, &blob), STATUS_SUCCESS);
  char16_t nameText[] = u"Next";
  UNICODE_STRING name{8, 10, nameText};
  EXPECT_EQ(manager->LoadNewConfiguration(reinterpret_cast<_AGENT_CONFIGURATION*>(blob), &name), STATUS_SUCCESS);
  manager->Release();
}

inline std::vector<std::uint8_t> FreshZero() {
  auto bytes = ConfigurationManager::EmbeddedConfigZero();
  return {bytes.begin(), bytes.end()};
}

// The embedded blob relocated once, to find where records are.
struct Layout {
  ConfigurationManager::LoadedConfig loaded;
  ConfigurationManager::RootRecord root;

  Layout() {
    if (NT_SUCCESS(loaded.Load(ConfigurationManager::EmbeddedConfigZero()))) {
      (void)loaded.Reader().ReadRoot(&root);
    }
  }
  std::uint32_t Offset(const std::uint8_t* p) const { return static_cast<std::uint32_t>(p - loaded.Data()); }
};

template <typename T>
void Put(std::vector<std::uint8_t>& blob, std::uint32_t offset, T value) {
  std::memcpy(blob.data() + offset, &value, sizeof value);
}

template <typename T>
T Get(const std::vector<std::uint8_t>& blob, std::uint32_t offset) {
  T value;
  std::memcpy(&value, blob.data() + offset, sizeof value);
  return value;
}

}  // namespace ZeroSupport
