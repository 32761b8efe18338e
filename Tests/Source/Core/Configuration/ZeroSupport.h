#pragma once
// Helpers over the generated embedded configuration: a fresh copy of its bytes, and the offsets of its
// records, taken from a relocated copy, so a test can change one field of an unrelocated copy.

#include <cstdint>
#include <vector>

#include "Source/Core/Configuration/ConfigurationManager.h"

namespace ZeroSupport {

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
