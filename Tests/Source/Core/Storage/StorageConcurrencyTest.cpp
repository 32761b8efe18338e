#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "Source/Core/Storage/VolatileStoreTypes.h"
#include "Tests/Source/Core/Registry/RegistryTestSupport.h"
#include "Tests/Source/Core/Storage/StorageTestSupport.h"

namespace {

using namespace StorageTest;
using RegistryTest::Name;

constexpr int kThreads = 8;

struct VolatileStoreConcurrencyTest : ::testing::Test {
  const _STM_STORAGE_CALLBACKS* t = GetVolatileStoreCallbacks();
  void* root = nullptr;
  void SetUp() override {
    ASSERT_EQ(InitializeVolatileStores(), STATUS_SUCCESS);
    ASSERT_EQ(t->OpenStore(&kStoreId, nullptr, &root), STATUS_SUCCESS);
  }
  void TearDown() override { CloseVolatileStores(); }
};

TEST_F(VolatileStoreConcurrencyTest, ThreadsOpeningOneCollectionCreateItOnce) {
  constexpr std::uint32_t kCollectionsToOpen = 500;
  std::vector<std::vector<void*>> handles(kThreads, std::vector<void*>(kCollectionsToOpen));
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (std::uint32_t g = 0; g < kCollectionsToOpen; ++g) {
        const GUID id = {g + 1, 0, 0, {}};
        EXPECT_EQ(t->OpenCollection(root, 1, &id, &handles[i][g]), STATUS_SUCCESS);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::uint32_t g = 0; g < kCollectionsToOpen; ++g) {
    for (int i = 1; i < kThreads; ++i) EXPECT_EQ(handles[i][g], handles[0][g]) << "collection " << g;
  }
  EXPECT_EQ(static_cast<_STM_VOLATILE_STORE_ROOT*>(root)->Collections.NumberGenericTableElements, kCollectionsToOpen);
}

TEST_F(VolatileStoreConcurrencyTest, RecordsOpenedClosedAndDeletedFromManyThreads) {
  void* collection = nullptr;
  void* partition = nullptr;
  ASSERT_EQ(t->CreateCollection(root, 1, &kUnlistedCollection, 1, &collection), STATUS_SUCCESS);
  ASSERT_EQ(t->OpenPartition(collection, 0, &partition), STATUS_SUCCESS);
  const char16_t* names[] = {u"a", u"b", u"c", u"d", u"e", u"f"};
  std::latch start(kThreads + 1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int n = 0; n < 2000; ++n) {
        const Name name(names[(n + i) % 6]);
        void* created = nullptr;
        const NTSTATUS status = t->CreateRecord(partition, &name, 1, &created, nullptr);
        if (status == STATUS_KEY_DELETED) continue;
        ASSERT_EQ(status, STATUS_SUCCESS);
        void* opened = nullptr;
        const NTSTATUS open = t->OpenRecord(partition, &name, &opened);
        EXPECT_TRUE(open == STATUS_SUCCESS || open == STATUS_KEY_DELETED) << open;
        if (n % 5 == i % 5) EXPECT_EQ(t->DeleteRecord(created), STATUS_SUCCESS);
        if (NT_SUCCESS(open)) EXPECT_EQ(t->CloseRecord(opened), STATUS_SUCCESS);
        EXPECT_EQ(t->CloseRecord(created), STATUS_SUCCESS);
      }
    });
  }
  std::thread enumerator([&] {
    start.arrive_and_wait();
    while (!stop.load()) {
      void* enumeration = nullptr;
      ASSERT_EQ(t->OpenEnumeration(partition, nullptr, &enumeration), STATUS_SUCCESS);
      void* record = nullptr;
      NTSTATUS status = t->FindFirstRecord(enumeration, &record);
      while (NT_SUCCESS(status)) {
        EXPECT_EQ(t->CloseRecord(record), STATUS_SUCCESS);
        status = t->FindNextRecord(enumeration, &record);
      }
      EXPECT_EQ(status, STATUS_NOT_FOUND);
      EXPECT_EQ(t->CloseEnumeration(enumeration), STATUS_SUCCESS);
    }
  });
  for (std::thread& thread : threads) thread.join();
  stop.store(true);
  enumerator.join();

  // Every reference was dropped, and every record marked deleted was freed and taken out at its last close.
  auto* records = &static_cast<_STM_VOLATILE_PARTITION*>(partition)->Records;
  void* cursor = nullptr;
  while (void* element = RtlEnumerateGenericTableWithoutSplayingAvl(records, &cursor)) {
    const _STM_VOLATILE_RECORD* record = static_cast<_STM_VOLATILE_RECORD_ENTRY*>(element)->Record;
    EXPECT_EQ(record->ReferenceCount.load(), 0u);
    EXPECT_EQ(record->Signature.load() & VolatileStore::kSignatureDeleted, 0u);
  }
}

using StorageManagerConcurrencyTest = StorageFixture;

TEST_F(StorageManagerConcurrencyTest, RecordsUnderPartitionLocksFromManyThreads) {
  constexpr std::uint64_t kKeys = 48;
  std::atomic<int> written{0};
  std::atomic<int> deleted{0};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      InterfacePtr<ICollection> collection = Open(GUID_PROCESS_TABLE);
      EXPECT_EQ(collection.Get(), processes.Get());
      for (int n = 0; n < 600; ++n) {
        Row row = Row::ToWrite(KeyOf((n * 7 + i) % kKeys), "thread " + std::to_string(i));
        _STM_PARTITION_DESCRIPTOR partition{};
        InterfacePtr<IRecord> record;
        if (n % 3 == 0) {
          ASSERT_EQ(collection->AcquireLockByIndexShared(&row.fields[0], &partition), STATUS_SUCCESS);
          if (NT_SUCCESS(
                  collection->FindRecordByIndex(&row.fields[0], reinterpret_cast<IRecord**>(record.Receive())))) {
            Row read = Row::ToRead();
            EXPECT_EQ(record->Read(&read.descriptor), STATUS_SUCCESS);
            EXPECT_EQ(read.key, row.key);
          }
        } else {
          ASSERT_EQ(collection->AcquireLockByIndexExclusive(&row.fields[0], &partition), STATUS_SUCCESS);
          const NTSTATUS found =
              collection->FindRecordByIndex(&row.fields[0], reinterpret_cast<IRecord**>(record.Receive()));
          if (found == STATUS_NOT_FOUND) {
            EXPECT_EQ(collection->WriteRecord(&row.descriptor, nullptr), STATUS_SUCCESS);
            ++written;
          } else if (NT_SUCCESS(found) && n % 4 == 0) {
            EXPECT_EQ(record->Delete(), STATUS_SUCCESS);
            ++deleted;
          } else if (NT_SUCCESS(found)) {
            EXPECT_EQ(record->Write(&row.descriptor), STATUS_SUCCESS);
          } else {
            EXPECT_EQ(found, STATUS_KEY_DELETED);  // another thread still holds a deleted record
          }
        }
        EXPECT_EQ(collection->ReleaseLock(&partition), STATUS_SUCCESS);
        // Released after the partition's lock: the last release of a deleted record frees it here.
        record.Reset();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  int live = 0;
  InterfacePtr<IEnumeration> enumeration;
  ASSERT_EQ(processes->EnumerationOpen(reinterpret_cast<IEnumeration**>(enumeration.Receive())), STATUS_SUCCESS);
  InterfacePtr<IRecord> record;
  for (NTSTATUS status = enumeration->First(reinterpret_cast<IRecord**>(record.Receive())); NT_SUCCESS(status);
       status = enumeration->Next(reinterpret_cast<IRecord**>(record.Receive()))) {
    ++live;
  }
  EXPECT_EQ(live, written.load() - deleted.load());
  EXPECT_GT(written.load(), 0);
  EXPECT_GT(deleted.load(), 0);
}

}  // namespace
