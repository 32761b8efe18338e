#pragma once
// A storage manager over one store with three collections of one record layout: an 8-byte index key,
// a text of at most 32 bytes and a GUID.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "Source/Core/Component/InterfacePtr.h"
#include "Source/Core/Storage/StorageManager.h"
#include "Source/Core/Storage/VolatileStore.h"

namespace StorageTest {

using namespace StorageManager;

constexpr GUID kStoreId = {0x5151, 0, 0, {}};
constexpr GUID kUnlistedCollection = {0x7777, 0, 0, {}};
constexpr GUID kNonVolatileCollection = {0x7778, 0, 0, {}};
constexpr GUID kLongKeyCollection = {0x7779, 0, 0, {}};
constexpr GUID kKeyField = {0xF0, 0, 0, {}};
constexpr GUID kTextField = {0xF1, 0, 0, {}};
constexpr GUID kGuidField = {0xF2, 0, 0, {}};

inline const _STM_FIELD_DEFINITION kFields[] = {
    {kKeyField, kFieldTypeFixedSize, 8},
    {kTextField, 0, 32},
    {kGuidField, kFieldTypeGuid, 16},
};
inline const _STM_FIELD_DEFINITION kLongKeyFields[] = {{kKeyField, 0, 0x10000}};
inline const _STM_COLLECTION_DEFINITION kCollections[] = {
    {GUID_PROCESS_TABLE, 1, {3, kFields}},
    {kUnlistedCollection, 1, {3, kFields}},
    {GUID_MULTI_PARTITION_TEST_COLLECTION, 1, {3, kFields}},
    {kNonVolatileCollection, 0, {3, kFields}},
    {kLongKeyCollection, 1, {1, kLongKeyFields}},
};
inline const _STM_STORE_DEFINITION kStoreDefinitions[] = {{kStoreId, 5, kCollections}};
inline const _STM_STORES kStores = {1, kStoreDefinitions};

using Key = std::array<std::uint8_t, 8>;

inline Key KeyOf(std::uint64_t value) {
  Key key{};
  std::memcpy(key.data(), &value, sizeof(value));
  return key;
}

// A record to write, or the buffers of one to read.
struct Row {
  Key key{};
  char text[32] = {};
  GUID guid{};
  _STM_DATA_DESCRIPTOR fields[3] = {};
  _STM_RECORD_DESCRIPTOR descriptor{3, fields};

  static Row ToWrite(const Key& key, const std::string& text, const GUID& guid = {0xAB, 0, 0, {}}) {
    Row row;
    row.key = key;
    std::memcpy(row.text, text.data(), text.size());
    row.guid = guid;
    row.fields[0] = {row.key.data(), 8, 0, 0};
    row.fields[1] = {row.text, static_cast<std::uint32_t>(text.size()), 0, 0};
    row.fields[2] = {&row.guid, 16, 0, 0};
    return row;
  }
  static Row ToRead() {
    Row row;
    row.fields[0] = {row.key.data(), 8, 0, 0};
    row.fields[1] = {row.text, 32, 0, 0};
    row.fields[2] = {&row.guid, 16, 0, 0};
    return row;
  }
  std::string Text() const { return std::string(text, fields[1].DataLength); }
};

struct StorageFixture : ::testing::Test {
  InterfacePtr<IStorage> storage;
  InterfacePtr<IStore> store;
  InterfacePtr<ICollection> processes;

  void SetUp() override {
    ASSERT_EQ(CreateStorageManager(&kStores, reinterpret_cast<IStorage**>(storage.Receive())), STATUS_SUCCESS);
    ASSERT_EQ(storage->OpenStore(&kStoreId, reinterpret_cast<IStore**>(store.Receive())), STATUS_SUCCESS);
    ASSERT_EQ(store->OpenCollection(&GUID_PROCESS_TABLE, reinterpret_cast<ICollection**>(processes.Receive())),
              STATUS_SUCCESS);
  }
  void TearDown() override {
    processes.Reset();
    store.Reset();
    storage.Reset();
    // The last object of the manager closed it, and the volatile stores with it.
    EXPECT_EQ(VolatileStoreNameCache(), nullptr);
  }

  InterfacePtr<ICollection> Open(const GUID& id) {
    InterfacePtr<ICollection> collection;
    EXPECT_EQ(store->OpenCollection(&id, reinterpret_cast<ICollection**>(collection.Receive())), STATUS_SUCCESS);
    return collection;
  }
};

}  // namespace StorageTest
