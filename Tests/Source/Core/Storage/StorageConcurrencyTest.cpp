#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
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

// Deleting a collection or a store frees its records while other threads still use them through their
// record and enumeration objects. Each race runs some rounds; a use that reached freed memory fails
// under AddressSanitizer, and every use answers either its result or an invalid handle.
enum class Use { kRead, kWrite, kRelease, kEnumerate, kCreate };
enum class Deletion { kCollection, kStore };

struct DeletionRace {
  const char* name;
  Use use;
  Deletion deletion;
};

constexpr DeletionRace kDeletionRaces[] = {
    {"read against collection deletion", Use::kRead, Deletion::kCollection},
    {"read against store deletion", Use::kRead, Deletion::kStore},
    {"write against collection deletion", Use::kWrite, Deletion::kCollection},
    {"write against store deletion", Use::kWrite, Deletion::kStore},
    {"release against collection deletion", Use::kRelease, Deletion::kCollection},
    {"release against store deletion", Use::kRelease, Deletion::kStore},
    {"enumeration step against collection deletion", Use::kEnumerate, Deletion::kCollection},
    {"enumeration step against store deletion", Use::kEnumerate, Deletion::kStore},
    {"record creation and look-up against collection deletion", Use::kCreate, Deletion::kCollection},
    {"record creation and look-up against store deletion", Use::kCreate, Deletion::kStore},
};

struct StorageDeletionConcurrencyTest : ::testing::Test {
  static constexpr int kUsers = 4;
  static constexpr std::uint64_t kRecords = 32;
  static constexpr int kRounds = 25;
  // A slow machine (a thread sanitizer on two busy cores takes minutes for every round) runs fewer
  // rounds of each race, never fewer than this, instead of running into the test's time-out.
  static constexpr int kMinRounds = 3;
  static constexpr std::chrono::seconds kRaceBudget{20};
  // Bounds every loop of a user, so a deletion that never shows fails instead of hanging.
  static constexpr int kMaxSteps = 200000;

  // One use of the collection by a user thread; false once it answered an invalid handle.
  static bool UseOnce(Use use, ICollection* collection, std::vector<InterfacePtr<IRecord>>& records,
                      InterfacePtr<IEnumeration>& enumeration, int step) {
    const Key key = KeyOf(static_cast<std::uint64_t>(step) % kRecords);
    InterfacePtr<IRecord>& record = records[static_cast<std::size_t>(step) % kRecords];
    NTSTATUS status = STATUS_SUCCESS;
    switch (use) {
      case Use::kRead: {
        Row read = Row::ToRead();
        Row index = Row::ToWrite(key, "");
        _STM_PARTITION_DESCRIPTOR partition{};
        EXPECT_EQ(collection->AcquireLockByIndexShared(&index.fields[0], &partition), STATUS_SUCCESS);
        status = record->Read(&read.descriptor);
        collection->ReleaseLock(&partition);
        break;
      }
      case Use::kWrite: {
        Row row = Row::ToWrite(key, "step " + std::to_string(step));
        _STM_PARTITION_DESCRIPTOR partition{};
        EXPECT_EQ(collection->AcquireLockByIndexExclusive(&row.fields[0], &partition), STATUS_SUCCESS);
        status = record->Write(&row.descriptor);
        collection->ReleaseLock(&partition);
        break;
      }
      case Use::kCreate: {
        // A new record (another user may have made it first), then one looked up and let go at once.
        Row row = Row::ToWrite(KeyOf(kRecords + static_cast<std::uint64_t>(step)), "made");
        InterfacePtr<IRecord> made;
        status = collection->WriteRecord(&row.descriptor, reinterpret_cast<IRecord**>(made.Receive()));
        if (status == STATUS_QV_RECORD_EXISTS) status = STATUS_SUCCESS;
        if (NT_SUCCESS(status)) {
          Row index = Row::ToWrite(key, "");
          InterfacePtr<IRecord> found;
          status = collection->FindRecordByIndex(&index.fields[0], reinterpret_cast<IRecord**>(found.Receive()));
        }
        break;
      }
      case Use::kRelease:
        record.Reset();
        return static_cast<std::size_t>(step) + 1 < records.size();
      case Use::kEnumerate: {
        InterfacePtr<IRecord> found;
        if (enumeration.Get() == nullptr) {
          status = collection->EnumerationOpen(reinterpret_cast<IEnumeration**>(enumeration.Receive()));
          if (NT_SUCCESS(status)) status = enumeration->First(reinterpret_cast<IRecord**>(found.Receive()));
        } else {
          status = enumeration->Next(reinterpret_cast<IRecord**>(found.Receive()));
        }
        if (status == STATUS_NOT_FOUND) {
          enumeration.Reset();  // the end of the collection: the next step starts again
          status = STATUS_SUCCESS;
        }
        break;
      }
    }
    if (status == STATUS_INVALID_HANDLE) return false;
    EXPECT_EQ(status, STATUS_SUCCESS);
    return true;
  }

  void Run(const DeletionRace& race) {
    InterfacePtr<IStorage> storage;
    InterfacePtr<IStore> store;
    InterfacePtr<ICollection> collection;
    ASSERT_EQ(CreateStorageManager(&kStores, reinterpret_cast<IStorage**>(storage.Receive())), STATUS_SUCCESS);
    ASSERT_EQ(storage->OpenStore(&kStoreId, reinterpret_cast<IStore**>(store.Receive())), STATUS_SUCCESS);
    ASSERT_EQ(store->OpenCollection(&GUID_MULTI_PARTITION_TEST_COLLECTION,
                                    reinterpret_cast<ICollection**>(collection.Receive())),
              STATUS_SUCCESS);
    for (std::uint64_t k = 0; k < kRecords; ++k) {
      Row row = Row::ToWrite(KeyOf(k), "first");
      ASSERT_EQ(collection->WriteRecord(&row.descriptor, nullptr), STATUS_SUCCESS);
    }
    // Each user has its own record objects over every record.
    std::vector<std::vector<InterfacePtr<IRecord>>> records(kUsers);
    for (auto& own : records) {
      for (std::uint64_t k = 0; k < kRecords; ++k) {
        Row row = Row::ToWrite(KeyOf(k), "");
        ASSERT_EQ(
            collection->FindRecordByIndex(&row.fields[0], reinterpret_cast<IRecord**>(own.emplace_back().Receive())),
            STATUS_SUCCESS);
      }
    }
    std::atomic<int> steps{0};
    std::latch start(kUsers + 1);
    std::vector<std::thread> users;
    for (int u = 0; u < kUsers; ++u) {
      users.emplace_back([&, u] {
        InterfacePtr<IEnumeration> enumeration;
        start.arrive_and_wait();
        for (int step = 0; step < kMaxSteps; ++step) {
          steps.fetch_add(1, std::memory_order_relaxed);
          if (!UseOnce(race.use, collection.Get(), records[u], enumeration, step)) break;
        }
      });
    }
    start.arrive_and_wait();
    // The deletion comes while the users are at work (a user that releases has few steps to take).
    const int busy = race.use == Use::kRelease ? 1 : kUsers * 4;
    while (steps.load(std::memory_order_relaxed) < busy) std::this_thread::yield();
    if (race.deletion == Deletion::kCollection) {
      EXPECT_EQ(collection->Delete(), STATUS_SUCCESS);
    } else {
      EXPECT_EQ(store->Delete(), STATUS_SUCCESS);
    }
    for (std::thread& user : users) user.join();

    // Whatever a user still holds answers an invalid handle now, and lets go without touching the records.
    for (auto& own : records) {
      for (InterfacePtr<IRecord>& record : own) {
        if (record.Get() == nullptr) continue;
        Row read = Row::ToRead();
        EXPECT_EQ(record->Read(&read.descriptor), STATUS_INVALID_HANDLE);
      }
    }
    InterfacePtr<IEnumeration> enumeration;
    EXPECT_EQ(collection->EnumerationOpen(reinterpret_cast<IEnumeration**>(enumeration.Receive())),
              STATUS_INVALID_HANDLE);
    records.clear();
    collection.Reset();
    store.Reset();
    storage.Reset();
    EXPECT_EQ(VolatileStoreNameCache(), nullptr);
  }
};

TEST_F(StorageDeletionConcurrencyTest, DeletionNeverFreesARecordInUse) {
  for (const DeletionRace& race : kDeletionRaces) {
    SCOPED_TRACE(race.name);
    const auto budgetEnds = std::chrono::steady_clock::now() + kRaceBudget;
    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
      if (round >= kMinRounds && std::chrono::steady_clock::now() > budgetEnds) break;
      Run(race);
    }
  }
}

}  // namespace
