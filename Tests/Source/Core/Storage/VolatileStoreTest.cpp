#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Source/Core/Storage/VolatileStore.h"
#include "Source/Core/Storage/VolatileStoreTypes.h"
#include "Tests/Source/Core/Registry/RegistryTestSupport.h"

namespace {

using RegistryTest::Name;

constexpr GUID kStore = {0x5, 0, 0, {}};
constexpr GUID kCollection = {0xC, 0, 0, {}};

// Counts allocations and fails every one from `failFrom` on.
struct Allocations {
  static inline int made = 0;
  static inline int failFrom = -1;
  static void* Allocate(POOL_TYPE poolType, std::size_t size, std::uint32_t tag) {
    if (failFrom >= 0 && made >= failFrom) return nullptr;
    ++made;
    return StmAllocatePoolWithTag(poolType, size, tag);
  }
  static void Free(void* block, std::uint32_t tag) { StmFreePoolWithTag(block, tag); }
};

_STM_DATA_DESCRIPTOR Value(std::vector<std::uint8_t>& bytes) {
  return {bytes.data(), static_cast<std::uint32_t>(bytes.size()), 0, 0};
}

std::vector<std::uint8_t> Bytes(std::size_t length, std::uint8_t fill) {
  return std::vector<std::uint8_t>(length, fill);
}

std::vector<_STM_VOLATILE_VALUES*> Blocks(void* record) {
  std::vector<_STM_VOLATILE_VALUES*> blocks;
  auto* r = static_cast<_STM_VOLATILE_RECORD*>(record);
  for (LIST_ENTRY* link = r->Values.Flink; link != &r->Values; link = link->Flink) {
    blocks.push_back(CONTAINING_RECORD(link, _STM_VOLATILE_VALUES, Link));
  }
  return blocks;
}

const _STM_VOLATILE_VALUE_SLOT* SlotOf(void* record, const char16_t* name) {
  for (_STM_VOLATILE_VALUES* block : Blocks(record)) {
    for (const _STM_VOLATILE_VALUE_SLOT& slot : block->Slots) {
      if (slot.Name != nullptr && std::u16string(slot.Name->Name.Buffer, slot.Name->Name.Length / 2) == name) {
        return &slot;
      }
    }
  }
  return nullptr;
}

TEST(VolatileStoreUnstarted, OpenStoreAnswersNotStarted) {
  void* root = nullptr;
  EXPECT_EQ(VolatileOpenStore(&kStore, nullptr, &root), STATUS_STORE_NOT_STARTED);
  EXPECT_EQ(VolatileStoreNameCache(), nullptr);
}

TEST(VolatileStoreUnstarted, NameCacheFailureFailsTheStart) {
  Allocations::made = 0;
  Allocations::failFrom = 1;  // the table is made, the name cache is not
  SetVolatileStoreMemoryFunctions(&Allocations::Allocate, &Allocations::Free);
  EXPECT_EQ(InitializeVolatileStores(), STATUS_INSUFFICIENT_RESOURCES);
  void* root = nullptr;
  EXPECT_EQ(VolatileOpenStore(&kStore, nullptr, &root), STATUS_STORE_NOT_STARTED);
  Allocations::failFrom = -1;
  // The memory functions were forgotten: a new start takes the defaults.
  ASSERT_EQ(InitializeVolatileStores(), STATUS_SUCCESS);
  EXPECT_EQ(Allocations::made, 1);
  CloseVolatileStores();
}

struct VolatileStoreTest : ::testing::Test {
  const _STM_STORAGE_CALLBACKS* t = GetVolatileStoreCallbacks();
  void* root = nullptr;
  void* collection = nullptr;
  void* partition = nullptr;

  void SetUp() override {
    Allocations::made = 0;
    Allocations::failFrom = -1;
    SetVolatileStoreMemoryFunctions(&Allocations::Allocate, &Allocations::Free);
    ASSERT_EQ(InitializeVolatileStores(), STATUS_SUCCESS);
    ASSERT_EQ(t->OpenStore(&kStore, nullptr, &root), STATUS_SUCCESS);
    ASSERT_EQ(t->CreateCollection(root, 1, &kCollection, 2, &collection), STATUS_SUCCESS);
    ASSERT_EQ(t->OpenPartition(collection, 0, &partition), STATUS_SUCCESS);
  }
  void TearDown() override { CloseVolatileStores(); }

  void* Create(const char16_t* name) {
    void* record = nullptr;
    std::uint8_t created = 0;
    EXPECT_EQ(t->CreateRecord(partition, &Name(name), 1, &record, &created), STATUS_SUCCESS);
    EXPECT_EQ(created, 1);
    return record;
  }
  NTSTATUS Write(void* record, const char16_t* name, std::vector<std::uint8_t> bytes) {
    _STM_DATA_DESCRIPTOR d = Value(bytes);
    return t->WriteAttribute(record, &Name(name), &d);
  }
  std::vector<std::u16string> Enumerate(void* from) {
    std::vector<std::u16string> names;
    void* enumeration = nullptr;
    EXPECT_EQ(t->OpenEnumeration(from, nullptr, &enumeration), STATUS_SUCCESS);
    void* record = nullptr;
    NTSTATUS status = StmFindFirstRecord(t, enumeration, &record);
    while (NT_SUCCESS(status)) {
      const UNICODE_STRING& n = static_cast<_STM_VOLATILE_RECORD*>(record)->Name;
      names.emplace_back(n.Buffer, n.Length / 2);
      EXPECT_EQ(t->CloseRecord(record), STATUS_SUCCESS);
      status = t->FindNextRecord(enumeration, &record);
    }
    EXPECT_EQ(status, STATUS_NOT_FOUND);
    EXPECT_EQ(t->FindNextRecord(enumeration, &record), STATUS_NOT_FOUND);
    EXPECT_EQ(t->CloseEnumeration(enumeration), STATUS_SUCCESS);
    return names;
  }
};

TEST_F(VolatileStoreTest, TableHasVersionTwoAndEveryEntry) {
  EXPECT_TRUE(StmCallbacksVersionOk(t));
  EXPECT_NE(t->FindFirstRecord, nullptr);
  EXPECT_EQ(t->Reserved, nullptr);
}

TEST_F(VolatileStoreTest, FiveStoreSlots) {
  void* again = nullptr;
  std::uint8_t created = 1;
  ASSERT_EQ(t->OpenStore(&kStore, &created, &again), STATUS_SUCCESS);
  EXPECT_EQ(again, root);
  EXPECT_EQ(created, 0);

  std::vector<void*> roots;
  for (std::uint32_t i = 1; i <= 4; ++i) {
    const GUID id = {0x100 + i, 0, 0, {}};
    void* r = nullptr;
    ASSERT_EQ(t->OpenStore(&id, &created, &r), STATUS_SUCCESS);
    EXPECT_EQ(created, 1);
    roots.push_back(r);
  }
  const GUID sixth = {0x200, 0, 0, {}};
  void* r = nullptr;
  EXPECT_EQ(t->OpenStore(&sixth, nullptr, &r), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(t->DeleteStore(roots[1]), STATUS_SUCCESS);
  EXPECT_EQ(t->OpenStore(&sixth, &created, &r), STATUS_SUCCESS);
  EXPECT_EQ(created, 1);
  int notARoot = 0;
  EXPECT_EQ(t->DeleteStore(&notARoot), STATUS_NOT_FOUND);
  // Deleting a store frees everything below it; opening its GUID again gives an empty store.
  EXPECT_EQ(t->DeleteStore(root), STATUS_SUCCESS);
  ASSERT_EQ(t->OpenStore(&kStore, &created, &root), STATUS_SUCCESS);
  EXPECT_EQ(created, 1);
  void* fresh = nullptr;
  ASSERT_EQ(t->OpenCollection(root, 1, &kCollection, &fresh), STATUS_SUCCESS);
  void* p = nullptr;
  EXPECT_EQ(t->OpenPartition(fresh, 1, &p), STATUS_NOT_FOUND);  // a new one-partition collection

  // Deleting every store keeps the table and the name cache.
  NAME_CACHE* names = VolatileStoreNameCache();
  DeleteVolatileStores();
  EXPECT_EQ(VolatileStoreNameCache(), names);
  ASSERT_EQ(t->OpenStore(&sixth, &created, &r), STATUS_SUCCESS);
  EXPECT_EQ(created, 1);
}

TEST_F(VolatileStoreTest, CollectionsAndPartitions) {
  const GUID other = {0xD, 0, 0, {}};
  const GUID wide = {0xE, 0, 0, {}};
  void* c = nullptr;
  struct Case {
    const char* what;
    std::function<NTSTATUS()> call;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {"open without the volatile flag", [&] { return t->OpenCollection(root, 0, &other, &c); },
       STATUS_INVALID_PARAMETER_2},
      {"create without the volatile flag", [&] { return t->CreateCollection(root, 0, &other, 3, &c); },
       STATUS_INVALID_PARAMETER_2},
      {"partition array beyond 32 bits", [&] { return t->CreateCollection(root, 1, &wide, 0xFFFFFFFF, &c); },
       STATUS_INTEGER_OVERFLOW},
      {"no partitions", [&] { return t->CreateCollection(root, 1, &wide, 0, &c); }, STATUS_INVALID_PARAMETER},
      {"index past the count", [&] { return t->OpenPartition(collection, 2, &c); }, STATUS_NOT_FOUND},
      {"last index", [&] { return t->OpenPartition(collection, 1, &c); }, STATUS_SUCCESS},
  };
  for (const Case& k : cases) EXPECT_EQ(k.call(), k.expected) << k.what;

  // Opening an absent collection creates it with one partition; creating it again finds it as it is.
  void* opened = nullptr;
  ASSERT_EQ(t->OpenCollection(root, 1, &other, &opened), STATUS_SUCCESS);
  void* p = nullptr;
  EXPECT_EQ(t->OpenPartition(opened, 0, &p), STATUS_SUCCESS);
  EXPECT_EQ(t->OpenPartition(opened, 1, &p), STATUS_NOT_FOUND);
  void* created = nullptr;
  ASSERT_EQ(t->CreateCollection(root, 1, &other, 8, &created), STATUS_SUCCESS);
  EXPECT_EQ(created, opened);
  EXPECT_EQ(t->OpenPartition(created, 1, &p), STATUS_NOT_FOUND);
  void* same = nullptr;
  ASSERT_EQ(t->OpenCollection(root, 1, &kCollection, &same), STATUS_SUCCESS);
  EXPECT_EQ(same, collection);

  // Deleting a collection frees its records, open or not.
  Create(u"kept open");
  EXPECT_EQ(t->DeleteCollection(collection), STATUS_SUCCESS);
  ASSERT_EQ(t->OpenCollection(root, 1, &kCollection, &collection), STATUS_SUCCESS);
  EXPECT_EQ(t->OpenPartition(collection, 1, &p), STATUS_NOT_FOUND);
}

TEST_F(VolatileStoreTest, RecordArguments) {
  void* r = nullptr;
  std::u16string longest(kVolatileRecordNameMaxBytes / 2, u'x');
  std::u16string tooLong(longest.size() + 1, u'x');
  EXPECT_EQ(t->CreateRecord(partition, &Name(u"a"), 0, &r, nullptr), STATUS_INVALID_PARAMETER_3);
  EXPECT_EQ(t->CreateRecord(partition, &Name(tooLong), 1, &r, nullptr), STATUS_INTEGER_OVERFLOW);
  EXPECT_EQ(t->CreateRecord(partition, &Name(longest), 1, &r, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(t->CloseRecord(r), STATUS_SUCCESS);
  EXPECT_EQ(t->OpenRecord(partition, &Name(u"absent"), &r), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(t->CreateRecord(collection, &Name(u"a"), 1, &r, nullptr), STATUS_INVALID_PARAMETER);  // not a partition

  void* first = Create(u"a");
  void* again = nullptr;
  std::uint8_t created = 1;
  ASSERT_EQ(t->CreateRecord(partition, &Name(u"a"), 1, &again, &created), STATUS_SUCCESS);
  EXPECT_EQ(again, first);
  EXPECT_EQ(created, 0);
  EXPECT_EQ(static_cast<_STM_VOLATILE_RECORD*>(first)->ReferenceCount.load(), 2u);
  // Names are case-sensitive.
  void* upper = Create(u"A");
  EXPECT_NE(upper, first);
}

TEST_F(VolatileStoreTest, DeletedRecordIsRefusedUntilItsLastCloseFreesIt) {
  void* record = Create(u"r");
  ASSERT_EQ(Write(record, u"v", Bytes(20, 1)), STATUS_SUCCESS);
  void* second = nullptr;
  ASSERT_EQ(t->OpenRecord(partition, &Name(u"r"), &second), STATUS_SUCCESS);
  ASSERT_EQ(t->DeleteRecord(record), STATUS_SUCCESS);
  EXPECT_NE(static_cast<_STM_VOLATILE_RECORD*>(record)->Signature.load() & VolatileStore::kSignatureDeleted, 0u);

  void* r = nullptr;
  EXPECT_EQ(t->OpenRecord(partition, &Name(u"r"), &r), STATUS_KEY_DELETED);
  EXPECT_EQ(t->CreateRecord(partition, &Name(u"r"), 1, &r, nullptr), STATUS_KEY_DELETED);
  EXPECT_TRUE(Enumerate(partition).empty());
  EXPECT_EQ(t->CloseRecord(second), STATUS_SUCCESS);
  EXPECT_EQ(t->CreateRecord(partition, &Name(u"r"), 1, &r, nullptr), STATUS_KEY_DELETED);
  EXPECT_EQ(NameCacheEntryCount(VolatileStoreNameCache()), 1u);

  // The last close frees it and takes it out of its partition's table.
  EXPECT_EQ(t->CloseRecord(record), STATUS_SUCCESS);
  EXPECT_EQ(static_cast<_STM_VOLATILE_PARTITION*>(partition)->Records.NumberGenericTableElements, 0u);
  EXPECT_EQ(NameCacheEntryCount(VolatileStoreNameCache()), 0u);
  EXPECT_EQ(t->OpenRecord(partition, &Name(u"r"), &r), STATUS_OBJECT_NAME_NOT_FOUND);
  std::uint8_t created = 0;
  ASSERT_EQ(t->CreateRecord(partition, &Name(u"r"), 1, &r, &created), STATUS_SUCCESS);
  EXPECT_EQ(created, 1);
  _STM_DATA_DESCRIPTOR d{};
  EXPECT_EQ(t->ReadAttribute(r, &Name(u"v"), &d), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(VolatileStoreTest, ClosedRecordThatIsNotDeletedStays) {
  void* record = Create(u"r");
  ASSERT_EQ(Write(record, u"v", Bytes(3, 7)), STATUS_SUCCESS);
  EXPECT_EQ(t->CloseRecord(record), STATUS_SUCCESS);
  EXPECT_EQ(t->CloseRecord(record), STATUS_INVALID_PARAMETER);  // no reference left to drop
  void* again = nullptr;
  ASSERT_EQ(t->OpenRecord(partition, &Name(u"r"), &again), STATUS_SUCCESS);
  std::uint8_t out[3] = {};
  _STM_DATA_DESCRIPTOR d{out, 3, 0, 0};
  EXPECT_EQ(t->ReadAttribute(again, &Name(u"v"), &d), STATUS_SUCCESS);
  EXPECT_EQ(out[2], 7);
}

TEST_F(VolatileStoreTest, ValueBlocksOfEightSlots) {
  void* record = Create(u"r");
  for (int i = 0; i < 9; ++i) {
    const std::u16string name = u"v" + std::u16string(1, static_cast<char16_t>(u'0' + i));
    ASSERT_EQ(Write(record, name.c_str(), Bytes(4, static_cast<std::uint8_t>(i))), STATUS_SUCCESS);
  }
  auto blocks = Blocks(record);
  ASSERT_EQ(blocks.size(), 2u);
  // The new block went to the front of the list and holds the ninth value in its first slot.
  EXPECT_EQ(blocks[0]->SlotCount, 8u);
  EXPECT_EQ(blocks[0]->Slots[0].Name, SlotOf(record, u"v8")->Name);
  EXPECT_EQ(blocks[0]->Slots[1].Name, nullptr);
  EXPECT_EQ(t->DeleteAttribute(record, &Name(u"v8")), STATUS_SUCCESS);
  EXPECT_EQ(Blocks(record).size(), 1u);
  EXPECT_EQ(t->DeleteAttribute(record, &Name(u"v8")), STATUS_SUCCESS);  // absent: nothing to do
  // A freed slot is used again before a new block is made.
  EXPECT_EQ(t->DeleteAttribute(record, &Name(u"v3")), STATUS_SUCCESS);
  ASSERT_EQ(Write(record, u"w", Bytes(2, 9)), STATUS_SUCCESS);
  ASSERT_EQ(Blocks(record).size(), 1u);
  EXPECT_EQ(&Blocks(record)[0]->Slots[3], SlotOf(record, u"w"));
}

TEST_F(VolatileStoreTest, ValuesMoveBetweenSlotAndBuffer) {
  void* record = Create(u"r");
  ASSERT_EQ(Write(record, u"v", Bytes(100, 1)), STATUS_SUCCESS);
  const void* buffer = SlotOf(record, u"v")->Buffer;
  const int before = Allocations::made;
  ASSERT_EQ(Write(record, u"v", Bytes(50, 2)), STATUS_SUCCESS);
  EXPECT_EQ(SlotOf(record, u"v")->Buffer, buffer);
  EXPECT_EQ(Allocations::made, before);
  ASSERT_EQ(Write(record, u"v", Bytes(4, 3)), STATUS_SUCCESS);
  EXPECT_EQ(SlotOf(record, u"v")->Length, 4u);
  EXPECT_EQ(SlotOf(record, u"v")->Inline[3], 3);
  ASSERT_EQ(Write(record, u"v", Bytes(9, 4)), STATUS_SUCCESS);

  struct Case {
    const char* what;
    std::uint32_t bufferLength;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {"exact buffer", 9, STATUS_SUCCESS},
      {"larger buffer", 32, STATUS_SUCCESS},
      {"short buffer", 8, STATUS_BUFFER_TOO_SMALL},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out(c.bufferLength, 0xEE);
    _STM_DATA_DESCRIPTOR d{out.data(), c.bufferLength, 0, 0};
    EXPECT_EQ(t->ReadAttribute(record, &Name(u"v"), &d), c.expected) << c.what;
    EXPECT_EQ(d.DataLength, 9u) << c.what;
    EXPECT_EQ(d.Status, c.expected) << c.what;
    EXPECT_EQ(out[0], NT_SUCCESS(c.expected) ? 4 : 0xEE) << c.what;
  }
  _STM_DATA_DESCRIPTOR d{};
  EXPECT_EQ(t->ReadAttribute(record, &Name(u"absent"), &d), STATUS_OBJECT_NAME_NOT_FOUND);
  // A zero-length value is a value.
  ASSERT_EQ(Write(record, u"empty", {}), STATUS_SUCCESS);
  EXPECT_EQ(t->ReadAttribute(record, &Name(u"empty"), &d), STATUS_SUCCESS);
  EXPECT_EQ(d.DataLength, 0u);
}

TEST_F(VolatileStoreTest, FailedAllocationLeavesTheValueAsItWas) {
  void* record = Create(u"r");
  ASSERT_EQ(Write(record, u"small", Bytes(4, 1)), STATUS_SUCCESS);
  const std::uint32_t names = NameCacheEntryCount(VolatileStoreNameCache());
  // The new name's string and cache entry are made; the value's buffer is not, and the name goes again.
  Allocations::failFrom = Allocations::made + 2;
  EXPECT_EQ(Write(record, u"big", Bytes(100, 2)), STATUS_INSUFFICIENT_RESOURCES);
  Allocations::failFrom = Allocations::made;
  EXPECT_EQ(Write(record, u"small", Bytes(100, 2)), STATUS_INSUFFICIENT_RESOURCES);
  Allocations::failFrom = -1;
  _STM_DATA_DESCRIPTOR d{};
  EXPECT_EQ(t->ReadAttribute(record, &Name(u"big"), &d), STATUS_OBJECT_NAME_NOT_FOUND);
  std::uint8_t out[4] = {};
  d = {out, 4, 0, 0};
  EXPECT_EQ(t->ReadAttribute(record, &Name(u"small"), &d), STATUS_SUCCESS);
  EXPECT_EQ(d.DataLength, 4u);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(NameCacheEntryCount(VolatileStoreNameCache()), names);
  EXPECT_EQ(Blocks(record).size(), 1u);
}

TEST_F(VolatileStoreTest, EqualValueNamesShareOneCacheEntry) {
  void* a = Create(u"a");
  void* b = Create(u"b");
  ASSERT_EQ(Write(a, u"shared", Bytes(1, 1)), STATUS_SUCCESS);
  ASSERT_EQ(Write(b, u"shared", Bytes(1, 2)), STATUS_SUCCESS);
  NAME_CACHE* cache = VolatileStoreNameCache();
  EXPECT_EQ(NameCacheEntryCount(cache), 1u);
  const NAME_CACHE_ENTRY* entry = SlotOf(a, u"shared")->Name;
  EXPECT_EQ(SlotOf(b, u"shared")->Name, entry);
  EXPECT_EQ(entry->ReferenceCount, 2u);

  NAME_CACHE_ENTRY* looked = nullptr;
  ASSERT_EQ(NameCacheLookupEntry(cache, &Name(u"shared"), &looked), STATUS_SUCCESS);
  EXPECT_EQ(looked, entry);
  UNICODE_STRING text{};
  NameCacheRetrieveString(looked, &text);
  EXPECT_EQ(std::u16string(text.Buffer, text.Length / 2), u"shared");
  NameCacheReleaseEntry(cache, looked);
  EXPECT_EQ(NameCacheLookupEntry(cache, &Name(u"other"), &looked), STATUS_NOT_FOUND);

  EXPECT_EQ(t->DeleteAttribute(a, &Name(u"shared")), STATUS_SUCCESS);
  EXPECT_EQ(entry->ReferenceCount, 1u);
  EXPECT_EQ(t->DeleteAttribute(b, &Name(u"shared")), STATUS_SUCCESS);
  EXPECT_EQ(NameCacheEntryCount(cache), 0u);
}

TEST_F(VolatileStoreTest, EnumerationInNameOrderSkipsDeletedRecords) {
  for (const char16_t* name : {u"c", u"a", u"d", u"b"}) Create(name);
  void* d = nullptr;
  ASSERT_EQ(t->OpenRecord(partition, &Name(u"d"), &d), STATUS_SUCCESS);
  ASSERT_EQ(t->DeleteRecord(d), STATUS_SUCCESS);
  EXPECT_EQ(Enumerate(partition), (std::vector<std::u16string>{u"a", u"b", u"c"}));
  void* other = nullptr;
  ASSERT_EQ(t->OpenPartition(collection, 1, &other), STATUS_SUCCESS);
  EXPECT_TRUE(Enumerate(other).empty());
}

TEST_F(VolatileStoreTest, EnumerationSurvivesTheFreeingOfItsCurrentRecord) {
  void* a = Create(u"a");
  Create(u"b");
  void* enumeration = nullptr;
  ASSERT_EQ(t->OpenEnumeration(partition, nullptr, &enumeration), STATUS_SUCCESS);
  void* record = nullptr;
  ASSERT_EQ(t->FindFirstRecord(enumeration, &record), STATUS_SUCCESS);
  ASSERT_EQ(record, a);
  // Deleted and closed by everyone but the enumeration, which still stands on it.
  ASSERT_EQ(t->DeleteRecord(a), STATUS_SUCCESS);
  EXPECT_EQ(t->CloseRecord(a), STATUS_SUCCESS);
  EXPECT_EQ(t->CloseRecord(a), STATUS_SUCCESS);
  const auto& records = static_cast<_STM_VOLATILE_PARTITION*>(partition)->Records;
  EXPECT_EQ(records.NumberGenericTableElements, 2u);
  // Stepping on releases it, and its last release frees it.
  ASSERT_EQ(t->FindNextRecord(enumeration, &record), STATUS_SUCCESS);
  EXPECT_EQ(static_cast<_STM_VOLATILE_RECORD*>(record)->Name.Buffer[0], u'b');
  EXPECT_EQ(records.NumberGenericTableElements, 1u);
  EXPECT_EQ(t->CloseRecord(record), STATUS_SUCCESS);
  EXPECT_EQ(t->CloseEnumeration(enumeration), STATUS_SUCCESS);
  EXPECT_EQ(Enumerate(partition), (std::vector<std::u16string>{u"b"}));
}

}  // namespace
