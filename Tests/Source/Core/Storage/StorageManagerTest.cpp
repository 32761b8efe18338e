#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Component/ClassTable.h"
#include "Source/Core/Identifiers/Crc32.h"
#include "Source/Core/Storage/StorageLocker.h"
#include "Tests/Source/Core/Registry/RegistryTestSupport.h"
#include "Tests/Source/Core/Storage/StorageTestSupport.h"

namespace {

using namespace StorageTest;
using RegistryTest::Name;

template <typename I>
I** Out(InterfacePtr<I>& holder) {
  return reinterpret_cast<I**>(holder.Receive());
}

std::uint32_t PartitionOf(const Key& key, std::uint32_t count) {
  return RtlComputeCrc32(71, key.data(), key.size()) % count;
}

TEST(StorageManagerClass, RefusesCreationThroughItsClassFactory) {
  IComponent* out = reinterpret_cast<IComponent*>(0x1);
  EXPECT_EQ(StorageManager::CloneInstance(nullptr, &out), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(out, nullptr);
}

TEST(StorageManagerDescriptors, AllocateWithinThirtyTwoBitsOfBytes) {
  EXPECT_EQ(AllocateRecordDescriptor(178956971), nullptr);
  _STM_RECORD_DESCRIPTOR* descriptor = AllocateRecordDescriptor(3);
  ASSERT_NE(descriptor, nullptr);
  EXPECT_EQ(descriptor->FieldCount, 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(descriptor->Fields[i].Buffer, nullptr);
    EXPECT_EQ(descriptor->Fields[i].BufferLength, 0u);
    EXPECT_EQ(descriptor->Fields[i].Status, STATUS_SUCCESS);
  }
  FreeRecordDescriptor(descriptor);
}

TEST(StorageManagerStart, CreateChecksItsArguments) {
  IStorage* out = reinterpret_cast<IStorage*>(0x1);
  EXPECT_EQ(CreateStorageManager(nullptr, &out), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(CreateStorageManager(&kStores, nullptr), STATUS_INVALID_PARAMETER);
}

using StorageManagerTest = StorageFixture;

TEST_F(StorageManagerTest, EveryObjectAnswersItsInterfacesOnly) {
  Row row = Row::ToWrite(KeyOf(1), "one");
  InterfacePtr<IRecord> record;
  ASSERT_EQ(processes->WriteRecord(&row.descriptor, Out(record)), STATUS_SUCCESS);
  InterfacePtr<IEnumeration> enumeration;
  ASSERT_EQ(processes->EnumerationOpen(Out(enumeration)), STATUS_SUCCESS);
  struct Case {
    const char* what;
    IComponent* object;
    std::uint32_t own;
  };
  const Case cases[] = {
      {"storage", storage.Get(), 3001},         {"store", store.Get(), 3002},
      {"collection", processes.Get(), 3003},    {"record", record.Get(), 3004},
      {"enumeration", enumeration.Get(), 3005},
  };
  for (const Case& c : cases) {
    for (std::uint32_t iid : {1000u, c.own}) {
      void* out = nullptr;
      ASSERT_EQ(c.object->QueryInterface(iid, &out), STATUS_SUCCESS) << c.what << " " << iid;
      EXPECT_NE(out, nullptr) << c.what;
      static_cast<IComponent*>(out)->Release();
    }
    for (std::uint32_t iid : {c.own == 3001 ? 3002u : 3001u, 3006u, 1001u}) {
      void* out = reinterpret_cast<void*>(0x1);
      EXPECT_EQ(c.object->QueryInterface(iid, &out), STATUS_NOT_SUPPORTED) << c.what << " " << iid;
      EXPECT_EQ(out, nullptr) << c.what;
    }
  }
}

TEST_F(StorageManagerTest, StoresAndCollectionsAreSharedObjects) {
  InterfacePtr<IStore> again;
  ASSERT_EQ(storage->OpenStore(&kStoreId, Out(again)), STATUS_SUCCESS);
  EXPECT_EQ(again.Get(), store.Get());
  const GUID undefined = {0x1234, 0, 0, {}};
  EXPECT_EQ(storage->OpenStore(&undefined, Out(again)), STATUS_INVALID_PARAMETER);

  InterfacePtr<ICollection> second = Open(GUID_PROCESS_TABLE);
  EXPECT_EQ(second.Get(), processes.Get());
  EXPECT_EQ(processes->GetRefCountUnsafe(), 2u);
  EXPECT_EQ(processes->GetCollectionDefinition(), &kCollections[0]);
  InterfacePtr<ICollection> none;
  EXPECT_EQ(store->OpenCollection(&undefined, Out(none)), STATUS_INVALID_PARAMETER);
  // The volatile store refuses a collection without the volatile flag.
  EXPECT_EQ(store->OpenCollection(&kNonVolatileCollection, Out(none)), STATUS_INVALID_PARAMETER_2);
  EXPECT_EQ(none.Get(), nullptr);
  // A collection released by everyone is opened anew.
  second.Reset();
  InterfacePtr<ICollection> unlisted = Open(kUnlistedCollection);
  unlisted.Reset();
  unlisted = Open(kUnlistedCollection);
  EXPECT_EQ(unlisted->GetRefCountUnsafe(), 1u);
}

TEST(StorageManagerLocker, UnlistedCollectionsShareTheLastHundredAndFiftySixLocks) {
  constexpr std::uint32_t kFree = Locker::kLockCount - Locker::kReservedLocks;
  std::vector<_STM_COLLECTION_DEFINITION> collections;
  for (std::uint32_t i = 0; i <= kFree; ++i) collections.push_back({{0x9000 + i, 0, 0, {}}, 1, {3, kFields}});
  const _STM_STORE_DEFINITION storeDefinition = {kStoreId, static_cast<std::uint32_t>(collections.size()),
                                                 collections.data()};
  const _STM_STORES stores = {1, &storeDefinition};
  InterfacePtr<IStorage> storage;
  ASSERT_EQ(CreateStorageManager(&stores, Out(storage)), STATUS_SUCCESS);
  InterfacePtr<IStore> store;
  ASSERT_EQ(storage->OpenStore(&kStoreId, Out(store)), STATUS_SUCCESS);
  for (std::uint32_t i = 0; i <= kFree; ++i) {
    InterfacePtr<ICollection> collection;
    const NTSTATUS status = store->OpenCollection(&collections[i].CollectionGuid, Out(collection));
    EXPECT_EQ(status, i < kFree ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES) << i;
  }
  // A GUID keeps its lock after its collection is gone.
  InterfacePtr<ICollection> again;
  EXPECT_EQ(store->OpenCollection(&collections[0].CollectionGuid, Out(again)), STATUS_SUCCESS);
}

TEST_F(StorageManagerTest, PartitionsFollowTheLockReservations) {
  InterfacePtr<ICollection> unlisted = Open(kUnlistedCollection);
  InterfacePtr<ICollection> multi = Open(GUID_MULTI_PARTITION_TEST_COLLECTION);
  struct Case {
    const char* what;
    ICollection* collection;
    std::uint32_t partitions;
  };
  const Case cases[] = {
      {"process table", processes.Get(), 24},
      {"unlisted GUID", unlisted.Get(), 1},
      {"multi-partition test collection", multi.Get(), 4},
  };
  for (const Case& c : cases) {
    std::set<std::uint32_t> seen;
    for (std::uint64_t i = 0; i < 500; ++i) {
      Key key = KeyOf(i * 7919);
      _STM_DATA_DESCRIPTOR index{key.data(), 8, 0, 0};
      _STM_PARTITION_DESCRIPTOR partition{};
      ASSERT_EQ(c.collection->GetPartitionDescriptorByIndex(&index, &partition), STATUS_SUCCESS);
      EXPECT_EQ(partition.Collection, c.collection);
      EXPECT_EQ(partition.PartitionIndex, PartitionOf(key, c.partitions)) << c.what;
      seen.insert(partition.PartitionIndex);
    }
    EXPECT_EQ(seen.size(), c.partitions) << c.what;
  }

  Key key = KeyOf(42);
  _STM_DATA_DESCRIPTOR index{key.data(), 8, 0, 0};
  _STM_PARTITION_DESCRIPTOR held{};
  // The process table holds the first 24 locks, so partition p is lock p.
  const std::uint64_t acquired = Locker::Acquisitions(PartitionOf(key, 24));
  ASSERT_EQ(processes->AcquireLockByIndexExclusive(&index, &held), STATUS_SUCCESS);
  EXPECT_EQ(held.PartitionIndex, PartitionOf(key, 24));
  EXPECT_EQ(Locker::Acquisitions(held.PartitionIndex), acquired + 1);
  EXPECT_EQ(unlisted->ReleaseLock(&held), STATUS_INVALID_PARAMETER);  // another collection's partition
  EXPECT_EQ(processes->ReleaseLock(&held), STATUS_SUCCESS);
  // Shared holders do not exclude each other.
  _STM_PARTITION_DESCRIPTOR first{};
  _STM_PARTITION_DESCRIPTOR second{};
  ASSERT_EQ(processes->AcquireLockByIndexShared(&index, &first), STATUS_SUCCESS);
  ASSERT_EQ(processes->AcquireLockByIndexShared(&index, &second), STATUS_SUCCESS);
  EXPECT_EQ(processes->ReleaseLock(&second), STATUS_SUCCESS);
  EXPECT_EQ(processes->ReleaseLock(&first), STATUS_SUCCESS);
  ASSERT_EQ(processes->AcquireLockByIndexExclusive(&index, &held), STATUS_SUCCESS);
  EXPECT_EQ(processes->ReleaseLock(&held), STATUS_SUCCESS);
}

TEST_F(StorageManagerTest, RecordAndValueNamesInTheStore) {
  const Key key = {0x01, 0x02, 0xAB, 0x00, 0x00, 0x00, 0x0C, 0xFF};
  Row row = Row::ToWrite(key, "hello");
  ASSERT_EQ(processes->WriteRecord(&row.descriptor, nullptr), STATUS_SUCCESS);

  // The same store, reached through the volatile store's own table.
  const _STM_STORAGE_CALLBACKS* t = GetVolatileStoreCallbacks();
  void* root = nullptr;
  std::uint8_t created = 1;
  ASSERT_EQ(t->OpenStore(&kStoreId, &created, &root), STATUS_SUCCESS);
  EXPECT_EQ(created, 0);
  void* collection = nullptr;
  ASSERT_EQ(t->OpenCollection(root, 1, &GUID_PROCESS_TABLE, &collection), STATUS_SUCCESS);
  void* partition = nullptr;
  ASSERT_EQ(t->OpenPartition(collection, PartitionOf(key, 24), &partition), STATUS_SUCCESS);
  void* record = nullptr;
  ASSERT_EQ(t->OpenRecord(partition, &Name(u"01:02:AB:00:00:00:0C:FF"), &record), STATUS_SUCCESS);
  char text[32] = {};
  _STM_DATA_DESCRIPTOR value{text, sizeof(text), 0, 0};
  ASSERT_EQ(t->ReadAttribute(record, &Name(u"{000000f1-0000-0000-0000-000000000000}"), &value), STATUS_SUCCESS);
  EXPECT_EQ(std::string(text, value.DataLength), "hello");
  Key stored{};
  value = {stored.data(), 8, 0, 0};
  ASSERT_EQ(t->ReadAttribute(record, &Name(u"{000000f0-0000-0000-0000-000000000000}"), &value), STATUS_SUCCESS);
  EXPECT_EQ(stored, key);
  EXPECT_EQ(t->CloseRecord(record), STATUS_SUCCESS);
}

TEST_F(StorageManagerTest, RecordNamesUpToTheLongestCountedString) {
  InterfacePtr<ICollection> collection = Open(kLongKeyCollection);
  struct Case {
    std::uint32_t keyBytes;
    NTSTATUS expected;
  };
  // A key of n bytes is named by 3n - 1 characters.
  const Case cases[] = {{1, STATUS_SUCCESS},
                        {85, STATUS_SUCCESS},
                        {86, STATUS_SUCCESS},
                        {10922, STATUS_SUCCESS},
                        {10923, STATUS_INTEGER_OVERFLOW}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> key(c.keyBytes, static_cast<std::uint8_t>(c.keyBytes));
    _STM_DATA_DESCRIPTOR field{key.data(), c.keyBytes, 0, 0};
    _STM_RECORD_DESCRIPTOR descriptor{1, &field};
    EXPECT_EQ(collection->WriteRecord(&descriptor, nullptr), c.expected) << c.keyBytes;
    InterfacePtr<IRecord> found;
    EXPECT_EQ(collection->FindRecordByIndex(&field, Out(found)), NT_SUCCESS(c.expected) ? STATUS_SUCCESS : c.expected)
        << c.keyBytes;
  }
}

TEST_F(StorageManagerTest, DuplicateIndexKeyLeavesTheRecordAsItWas) {
  Row original = Row::ToWrite(KeyOf(7), "original");
  ASSERT_EQ(processes->WriteRecord(&original.descriptor, nullptr), STATUS_SUCCESS);
  Row duplicate = Row::ToWrite(KeyOf(7), "duplicate");
  InterfacePtr<IRecord> record;
  EXPECT_EQ(processes->WriteRecord(&duplicate.descriptor, Out(record)), STATUS_QV_RECORD_EXISTS);
  EXPECT_EQ(record.Get(), nullptr);
  ASSERT_EQ(processes->FindRecordByIndex(&original.fields[0], Out(record)), STATUS_SUCCESS);
  Row read = Row::ToRead();
  ASSERT_EQ(record->Read(&read.descriptor), STATUS_SUCCESS);
  EXPECT_EQ(read.Text(), "original");
}

TEST_F(StorageManagerTest, InvalidDescriptorsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(Row&)> spoil;
  };
  const Case writes[] = {
      {"field count differs", [](Row& r) { r.descriptor.FieldCount = 2; }},
      {"no fields", [](Row& r) { r.descriptor.FieldCount = 0; }},
      {"index absent", [](Row& r) { r.fields[0] = {}; }},
      {"length without a buffer", [](Row& r) { r.fields[1].Buffer = nullptr; }},
      {"exact-size field of 7 bytes", [](Row& r) { r.fields[0].BufferLength = 7; }},
      {"GUID field of 15 bytes", [](Row& r) { r.fields[2].BufferLength = 15; }},
      {"bounded field above its size", [](Row& r) { r.fields[1].BufferLength = 33; }},
  };
  for (const Case& c : writes) {
    Row row = Row::ToWrite(KeyOf(9), "x");
    c.spoil(row);
    EXPECT_EQ(processes->WriteRecord(&row.descriptor, nullptr), STATUS_INVALID_PARAMETER) << c.what;
  }
  InterfacePtr<IRecord> none;
  Row absent = Row::ToWrite(KeyOf(9), "x");
  EXPECT_EQ(processes->FindRecordByIndex(&absent.fields[0], Out(none)), STATUS_NOT_FOUND);

  Row row = Row::ToWrite(KeyOf(9), "x");
  InterfacePtr<IRecord> record;
  ASSERT_EQ(processes->WriteRecord(&row.descriptor, Out(record)), STATUS_SUCCESS);
  for (const Case& c : writes) {
    Row update = Row::ToWrite(KeyOf(9), "y");
    c.spoil(update);
    EXPECT_EQ(record->Write(&update.descriptor), STATUS_INVALID_PARAMETER) << c.what;
  }
  const Case reads[] = {
      {"field count differs", [](Row& r) { r.descriptor.FieldCount = 4; }},
      {"buffer without a length", [](Row& r) { r.fields[1].BufferLength = 0; }},
      {"length without a buffer", [](Row& r) { r.fields[1].Buffer = nullptr; }},
      {"status already set", [](Row& r) { r.fields[2].Status = STATUS_BUFFER_TOO_SMALL; }},
      {"GUID buffer of 15 bytes", [](Row& r) { r.fields[2].BufferLength = 15; }},
      {"exact-size buffer of 7 bytes", [](Row& r) { r.fields[0].BufferLength = 7; }},
  };
  for (const Case& c : reads) {
    Row read = Row::ToRead();
    c.spoil(read);
    EXPECT_EQ(record->Read(&read.descriptor), STATUS_INVALID_PARAMETER) << c.what;
  }
  Row read = Row::ToRead();
  ASSERT_EQ(record->Read(&read.descriptor), STATUS_SUCCESS);
  EXPECT_EQ(read.Text(), "x");  // nothing above changed the record
}

TEST_F(StorageManagerTest, ReadReportsShortBuffersBeforeAbsentFields) {
  Row row = Row::ToWrite(KeyOf(3), "twelve bytes");
  row.fields[2] = {};  // no GUID field
  InterfacePtr<IRecord> record;
  ASSERT_EQ(processes->WriteRecord(&row.descriptor, Out(record)), STATUS_SUCCESS);

  Row all = Row::ToRead();
  EXPECT_EQ(record->Read(&all.descriptor), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(all.Text(), "twelve bytes");
  EXPECT_EQ(all.key, KeyOf(3));
  EXPECT_EQ(all.fields[2].DataLength, 0u);

  Row shortText = Row::ToRead();
  shortText.fields[1].BufferLength = 4;
  EXPECT_EQ(record->Read(&shortText.descriptor), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(shortText.fields[1].DataLength, 12u);

  Row present = Row::ToRead();
  present.fields[2] = {};  // not asked for
  EXPECT_EQ(record->Read(&present.descriptor), STATUS_SUCCESS);

  // Write changes every present field but the index.
  Row update = Row::ToWrite(KeyOf(3), "new", GUID{0xCD, 0, 0, {}});
  update.key = KeyOf(4);
  ASSERT_EQ(record->Write(&update.descriptor), STATUS_SUCCESS);
  Row after = Row::ToRead();
  ASSERT_EQ(record->Read(&after.descriptor), STATUS_SUCCESS);
  EXPECT_EQ(after.Text(), "new");
  EXPECT_EQ(after.guid.Data1, 0xCDu);
  EXPECT_EQ(after.key, KeyOf(3));
}

TEST_F(StorageManagerTest, IndexFieldFallsBackToTheIndexAttribute) {
  // A record whose key is stored only under the index attribute's name.
  const Key key = KeyOf(0x55);
  const _STM_STORAGE_CALLBACKS* t = GetVolatileStoreCallbacks();
  void* root = nullptr;
  void* collection = nullptr;
  void* partition = nullptr;
  void* stored = nullptr;
  ASSERT_EQ(t->OpenStore(&kStoreId, nullptr, &root), STATUS_SUCCESS);
  ASSERT_EQ(t->OpenCollection(root, 1, &GUID_PROCESS_TABLE, &collection), STATUS_SUCCESS);
  ASSERT_EQ(t->OpenPartition(collection, PartitionOf(key, 24), &partition), STATUS_SUCCESS);
  ASSERT_EQ(t->CreateRecord(partition, &Name(u"55:00:00:00:00:00:00:00"), 1, &stored, nullptr), STATUS_SUCCESS);
  Key copy = key;
  _STM_DATA_DESCRIPTOR value{copy.data(), 8, 0, 0};
  ASSERT_EQ(t->WriteAttribute(stored, &Name(u"{ed43bb50-a123-48a7-b69e-c7757cc594b6}"), &value), STATUS_SUCCESS);
  ASSERT_EQ(t->CloseRecord(stored), STATUS_SUCCESS);

  InterfacePtr<IRecord> record;
  ASSERT_EQ(processes->FindRecordByIndex(&value, Out(record)), STATUS_SUCCESS);
  Row read = Row::ToRead();
  read.fields[1] = {};
  read.fields[2] = {};
  ASSERT_EQ(record->Read(&read.descriptor), STATUS_SUCCESS);
  EXPECT_EQ(read.key, key);
}

TEST_F(StorageManagerTest, DeletedRecordGoesAtItsLastRelease) {
  Row row = Row::ToWrite(KeyOf(11), "doomed");
  InterfacePtr<IRecord> record;
  ASSERT_EQ(processes->WriteRecord(&row.descriptor, Out(record)), STATUS_SUCCESS);
  ASSERT_EQ(record->Delete(), STATUS_SUCCESS);
  InterfacePtr<IRecord> found;
  EXPECT_EQ(processes->FindRecordByIndex(&row.fields[0], Out(found)), STATUS_KEY_DELETED);
  EXPECT_EQ(processes->WriteRecord(&row.descriptor, nullptr), STATUS_KEY_DELETED);
  record.Reset();
  EXPECT_EQ(processes->FindRecordByIndex(&row.fields[0], Out(found)), STATUS_NOT_FOUND);
  EXPECT_EQ(processes->WriteRecord(&row.descriptor, nullptr), STATUS_SUCCESS);
}

TEST_F(StorageManagerTest, EnumerationCrossesEmptyPartitions) {
  InterfacePtr<ICollection> multi = Open(GUID_MULTI_PARTITION_TEST_COLLECTION);
  std::set<Key> written;
  for (std::uint64_t i = 0; written.size() < 3; ++i) {
    const Key key = KeyOf(i);
    if (PartitionOf(key, 4) != 3) continue;
    Row row = Row::ToWrite(key, "last");
    ASSERT_EQ(multi->WriteRecord(&row.descriptor, nullptr), STATUS_SUCCESS);
    written.insert(key);
  }
  InterfacePtr<IEnumeration> enumeration;
  ASSERT_EQ(multi->EnumerationOpen(Out(enumeration)), STATUS_SUCCESS);
  InterfacePtr<IRecord> record;
  EXPECT_EQ(enumeration->Next(Out(record)), STATUS_INVALID_PARAMETER);
  std::set<Key> seen;
  NTSTATUS status = enumeration->First(Out(record));
  while (NT_SUCCESS(status)) {
    Row read = Row::ToRead();
    ASSERT_EQ(record->Read(&read.descriptor), STATUS_SUCCESS);
    seen.insert(read.key);
    status = enumeration->Next(Out(record));
  }
  EXPECT_EQ(status, STATUS_NOT_FOUND);
  EXPECT_EQ(enumeration->Next(Out(record)), STATUS_NOT_FOUND);
  EXPECT_EQ(seen, written);
  EXPECT_EQ(enumeration->First(Out(record)), STATUS_INVALID_PARAMETER);

  // An empty collection ends at once.
  InterfacePtr<IEnumeration> empty;
  ASSERT_EQ(processes->EnumerationOpen(Out(empty)), STATUS_SUCCESS);
  EXPECT_EQ(empty->First(Out(record)), STATUS_NOT_FOUND);
}

TEST_F(StorageManagerTest, DeletedStoreAndCollectionAreOpenedAnew) {
  Row row = Row::ToWrite(KeyOf(5), "gone");
  ASSERT_EQ(processes->WriteRecord(&row.descriptor, nullptr), STATUS_SUCCESS);
  InterfacePtr<ICollection> unlisted = Open(kUnlistedCollection);
  InterfacePtr<IRecord> orphan;
  ASSERT_EQ(unlisted->WriteRecord(&row.descriptor, Out(orphan)), STATUS_SUCCESS);
  // Enumerations left open on the collection and on the store stand on records that deletion frees.
  InterfacePtr<IEnumeration> pending;
  ASSERT_EQ(unlisted->EnumerationOpen(Out(pending)), STATUS_SUCCESS);
  InterfacePtr<IRecord> step;
  ASSERT_EQ(pending->First(Out(step)), STATUS_SUCCESS);
  step.Reset();
  InterfacePtr<IEnumeration> storePending;
  ASSERT_EQ(processes->EnumerationOpen(Out(storePending)), STATUS_SUCCESS);
  ASSERT_EQ(storePending->First(Out(step)), STATUS_SUCCESS);
  step.Reset();
  ASSERT_EQ(unlisted->Delete(), STATUS_SUCCESS);
  EXPECT_EQ(pending->Next(Out(step)), STATUS_INVALID_HANDLE);
  pending.Reset();
  // The record went with its collection: its object answers an invalid handle and lets go of nothing.
  Row read = Row::ToRead();
  EXPECT_EQ(orphan->Read(&read.descriptor), STATUS_INVALID_HANDLE);
  EXPECT_EQ(orphan->Write(&row.descriptor), STATUS_INVALID_HANDLE);
  EXPECT_EQ(orphan->Delete(), STATUS_INVALID_HANDLE);
  orphan.Reset();
  EXPECT_EQ(unlisted->Delete(), STATUS_INVALID_HANDLE);
  InterfacePtr<IRecord> found;
  EXPECT_EQ(unlisted->FindRecordByIndex(&row.fields[0], Out(found)), STATUS_INVALID_HANDLE);
  InterfacePtr<ICollection> reopened = Open(kUnlistedCollection);
  EXPECT_NE(reopened.Get(), unlisted.Get());
  EXPECT_EQ(reopened->FindRecordByIndex(&row.fields[0], Out(found)), STATUS_NOT_FOUND);
  reopened.Reset();
  unlisted.Reset();

  ASSERT_EQ(store->Flush(), STATUS_SUCCESS);
  ASSERT_EQ(store->Delete(), STATUS_SUCCESS);
  EXPECT_EQ(store->Flush(), STATUS_INVALID_HANDLE);
  InterfacePtr<ICollection> none;
  EXPECT_EQ(store->OpenCollection(&GUID_PROCESS_TABLE, Out(none)), STATUS_INVALID_HANDLE);
  EXPECT_EQ(processes->FindRecordByIndex(&row.fields[0], Out(found)), STATUS_INVALID_HANDLE);  // gone with the store
  EXPECT_EQ(storePending->Next(Out(step)), STATUS_INVALID_HANDLE);
  storePending.Reset();
  InterfacePtr<IStore> fresh;
  ASSERT_EQ(storage->OpenStore(&kStoreId, Out(fresh)), STATUS_SUCCESS);
  EXPECT_NE(fresh.Get(), store.Get());
  InterfacePtr<ICollection> table;
  ASSERT_EQ(fresh->OpenCollection(&GUID_PROCESS_TABLE, Out(table)), STATUS_SUCCESS);
  EXPECT_EQ(table->FindRecordByIndex(&row.fields[0], Out(found)), STATUS_NOT_FOUND);
}

TEST_F(StorageManagerTest, ManagerStaysOpenWhileAnyObjectLives) {
  Row row = Row::ToWrite(KeyOf(8), "survivor");
  InterfacePtr<IRecord> record;
  ASSERT_EQ(processes->WriteRecord(&row.descriptor, Out(record)), STATUS_SUCCESS);
  processes.Reset();
  store.Reset();
  storage.Reset();
  EXPECT_NE(VolatileStoreNameCache(), nullptr);
  Row read = Row::ToRead();
  EXPECT_EQ(record->Read(&read.descriptor), STATUS_SUCCESS);
  EXPECT_EQ(read.Text(), "survivor");
  record.Reset();
  EXPECT_EQ(VolatileStoreNameCache(), nullptr);
  // A new manager starts again.
  ASSERT_EQ(CreateStorageManager(&kStores, Out(storage)), STATUS_SUCCESS);
  ASSERT_EQ(storage->OpenStore(&kStoreId, Out(store)), STATUS_SUCCESS);
  EXPECT_NE(VolatileStoreNameCache(), nullptr);
}

// Two storages over the same store definitions share the volatile store's roots and collections: what
// one deletes, the other's objects no longer reach.
TEST_F(StorageManagerTest, DeletionThroughOneStorageInvalidatesTheOther) {
  InterfacePtr<IStorage> second;
  ASSERT_EQ(CreateStorageManager(&kStores, Out(second)), STATUS_SUCCESS);
  InterfacePtr<IStore> secondStore;
  ASSERT_EQ(second->OpenStore(&kStoreId, Out(secondStore)), STATUS_SUCCESS);
  InterfacePtr<ICollection> secondProcesses;
  ASSERT_EQ(secondStore->OpenCollection(&GUID_PROCESS_TABLE, Out(secondProcesses)), STATUS_SUCCESS);
  InterfacePtr<ICollection> unlisted = Open(kUnlistedCollection);
  InterfacePtr<ICollection> secondUnlisted;
  ASSERT_EQ(secondStore->OpenCollection(&kUnlistedCollection, Out(secondUnlisted)), STATUS_SUCCESS);
  Row row = Row::ToWrite(KeyOf(9), "shared");
  ASSERT_EQ(unlisted->WriteRecord(&row.descriptor, nullptr), STATUS_SUCCESS);
  InterfacePtr<IRecord> seen;
  ASSERT_EQ(secondUnlisted->FindRecordByIndex(&row.fields[0], Out(seen)), STATUS_SUCCESS);
  seen.Reset();

  ASSERT_EQ(unlisted->Delete(), STATUS_SUCCESS);
  InterfacePtr<IRecord> found;
  EXPECT_EQ(secondUnlisted->FindRecordByIndex(&row.fields[0], Out(found)), STATUS_INVALID_HANDLE);
  EXPECT_EQ(secondUnlisted->WriteRecord(&row.descriptor, nullptr), STATUS_INVALID_HANDLE);

  ASSERT_EQ(processes->WriteRecord(&row.descriptor, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(store->Delete(), STATUS_SUCCESS);
  EXPECT_EQ(secondStore->Flush(), STATUS_INVALID_HANDLE);
  EXPECT_EQ(secondProcesses->FindRecordByIndex(&row.fields[0], Out(found)), STATUS_INVALID_HANDLE);
  InterfacePtr<ICollection> none;
  EXPECT_EQ(secondStore->OpenCollection(&kUnlistedCollection, Out(none)), STATUS_INVALID_HANDLE);
  EXPECT_EQ(secondStore->Delete(), STATUS_INVALID_HANDLE);
}

}  // namespace
