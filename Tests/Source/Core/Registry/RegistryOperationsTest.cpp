#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "Tests/Source/Core/Registry/RegistryTestSupport.h"

namespace {

using namespace RegistryTest;

constexpr GUID kStore = {0xA, 0, 0, {}};
constexpr GUID kCollection = {0xB, 0, 0, {}};

TEST(RegistryUnstarted, EveryOperationAnswersNotStarted) {
  const _STM_STORAGE_CALLBACKS* t = GetRegistryCallbacks();
  ASSERT_TRUE(StmCallbacksVersionOk(t));
  EXPECT_EQ(t->FindFirstRecord, nullptr);
  EXPECT_EQ(t->Reserved, nullptr);
  int fake = 0;
  void* h = &fake;
  void* out = nullptr;
  Name name(u"n");
  _STM_DATA_DESCRIPTOR d{};
  const std::pair<const char*, std::function<NTSTATUS()>> calls[] = {
      {"OpenStore", [&] { return t->OpenStore(&kStore, nullptr, &out); }},
      {"CloseStore", [&] { return t->CloseStore(h); }},
      {"FlushStore", [&] { return t->FlushStore(h); }},
      {"DeleteStore", [&] { return t->DeleteStore(h); }},
      {"CreateCollection", [&] { return t->CreateCollection(h, 0, &kCollection, 1, &out); }},
      {"OpenCollection", [&] { return t->OpenCollection(h, 0, &kCollection, &out); }},
      {"CloseCollection", [&] { return t->CloseCollection(h); }},
      {"DeleteCollection", [&] { return t->DeleteCollection(h); }},
      {"OpenPartition", [&] { return t->OpenPartition(h, 0, &out); }},
      {"ClosePartition", [&] { return t->ClosePartition(h); }},
      {"CreateRecord", [&] { return t->CreateRecord(h, &name, 0, &out, nullptr); }},
      {"OpenRecord", [&] { return t->OpenRecord(h, &name, &out); }},
      {"CloseRecord", [&] { return t->CloseRecord(h); }},
      {"DeleteRecord", [&] { return t->DeleteRecord(h); }},
      {"WriteAttribute", [&] { return t->WriteAttribute(h, &name, &d); }},
      {"ReadAttribute", [&] { return t->ReadAttribute(h, &name, &d); }},
      {"DeleteAttribute", [&] { return t->DeleteAttribute(h, &name); }},
      {"OpenEnumeration", [&] { return t->OpenEnumeration(h, nullptr, &out); }},
      {"CloseEnumeration", [&] { return t->CloseEnumeration(h); }},
      {"FindNextRecord", [&] { return t->FindNextRecord(h, &out); }},
  };
  for (const auto& [what, call] : calls) EXPECT_EQ(call(), STATUS_STORE_NOT_STARTED) << what;
  EXPECT_EQ(QvRegistryFinalize(), STATUS_SUCCESS);
  EXPECT_EQ(Dump(), "Registry is null\n");
}

struct RegistryOperations : RegistryFixture {
  void* store = nullptr;
  void* collection = nullptr;
  void SetUp() override {
    ASSERT_EQ(StartAt(path), STATUS_SUCCESS);
    ASSERT_EQ(QvRegistryOpenStore(&kStore, nullptr, &store), STATUS_SUCCESS);
    ASSERT_EQ(QvRegistryOpenCollection(store, 0, &kCollection, &collection), STATUS_SUCCESS);
  }
  void* Record(const char16_t* name) {
    void* record = nullptr;
    EXPECT_EQ(QvRegistryCreateRecord(collection, &Name(name), 0, &record, nullptr), STATUS_SUCCESS);
    return record;
  }
};

TEST_F(RegistryOperations, FindOrCreateReportsWhatItMade) {
  std::uint8_t created = 9;
  void* again = nullptr;
  ASSERT_EQ(QvRegistryOpenStore(&kStore, &created, &again), STATUS_SUCCESS);
  EXPECT_EQ(created, 0);
  EXPECT_EQ(again, store);
  void *record = nullptr, *same = nullptr;
  ASSERT_EQ(QvRegistryCreateRecord(collection, &Name(u"r"), 0, &record, &created), STATUS_SUCCESS);
  EXPECT_EQ(created, 1);
  ASSERT_EQ(QvRegistryCreateRecord(collection, &Name(u"r"), 1, &same, &created), STATUS_SUCCESS);
  EXPECT_EQ(created, 0);
  EXPECT_EQ(same, record);
  // Names compare case-sensitively and by whole length.
  EXPECT_EQ(QvRegistryOpenRecord(collection, &Name(u"R"), &same), STATUS_NOT_FOUND);
  EXPECT_EQ(QvRegistryOpenRecord(collection, &Name(u"rr"), &same), STATUS_NOT_FOUND);
  // An existing collection keeps its volatile flag.
  void* c = nullptr;
  ASSERT_EQ(QvRegistryOpenCollection(store, 1, &kCollection, &c), STATUS_SUCCESS);
  EXPECT_EQ(c, collection);
  ASSERT_EQ(QvRegistryFlushStore(nullptr), STATUS_SUCCESS);
  EXPECT_FALSE(ReadFileBytes(path).empty());
  // Partitions are the collection itself.
  void* partition = nullptr;
  EXPECT_EQ(QvRegistryOpenPartition(collection, 5, &partition), STATUS_SUCCESS);
  EXPECT_EQ(partition, collection);
  EXPECT_EQ(QvRegistryClosePartition(partition), STATUS_SUCCESS);
}

TEST_F(RegistryOperations, ReadAttributeWithAShortBuffer) {
  void* record = Record(u"r");
  Bytes value(32);
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i);
  ASSERT_EQ(Write(record, u"v", value), STATUS_SUCCESS);
  std::uint8_t small[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  _STM_DATA_DESCRIPTOR d{small, 4, 0, 0};
  EXPECT_EQ(QvRegistryReadAttribute(record, &Name(u"v"), &d), STATUS_SUCCESS);
  EXPECT_EQ(d.DataLength, 32u);
  EXPECT_EQ(d.Status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(small[0], 0xEE);
  EXPECT_EQ(QvRegistryReadAttribute(record, &Name(u"absent"), &d), STATUS_NOT_FOUND);
  // A rewrite replaces the whole value; deleting works whether or not the attribute is there.
  ASSERT_EQ(Write(record, u"v", {7}), STATUS_SUCCESS);
  EXPECT_EQ(Read(record, u"v"), Bytes{7});
  EXPECT_EQ(Write(record, u"e", {}), STATUS_SUCCESS);
  EXPECT_EQ(Read(record, u"e"), Bytes{});
  EXPECT_EQ(QvRegistryDeleteAttribute(record, &Name(u"v")), STATUS_SUCCESS);
  EXPECT_EQ(QvRegistryDeleteAttribute(record, &Name(u"v")), STATUS_SUCCESS);
  EXPECT_EQ(Read(record, u"v"), std::nullopt);
}

TEST_F(RegistryOperations, EnumerationWalksRecordsInCreationOrderThenStops) {
  for (const char16_t* name : {u"c", u"a", u"b"}) Record(name);
  const _STM_STORAGE_CALLBACKS* t = GetRegistryCallbacks();
  void* enumeration = nullptr;
  ASSERT_EQ(t->OpenEnumeration(collection, nullptr, &enumeration), STATUS_SUCCESS);
  std::vector<void*> seen;
  void* record = nullptr;
  ASSERT_EQ(StmFindFirstRecord(t, enumeration, &record), STATUS_SUCCESS);
  seen.push_back(record);
  while (t->FindNextRecord(enumeration, &record) == STATUS_SUCCESS) seen.push_back(record);
  EXPECT_EQ(t->FindNextRecord(enumeration, &record), STATUS_NOT_FOUND);
  ASSERT_EQ(seen.size(), 3u);
  void* a = nullptr;
  ASSERT_EQ(QvRegistryOpenRecord(collection, &Name(u"a"), &a), STATUS_SUCCESS);
  EXPECT_EQ(seen[1], a);
  EXPECT_EQ(t->CloseEnumeration(enumeration), STATUS_SUCCESS);
}

TEST_F(RegistryOperations, EnumerationGoesOnAfterItsRecordOrCollectionIsDeleted) {
  struct Case {
    const char* what;
    int steps;                          // records yielded before the deletion
    const char16_t* deleted;            // a record's name; none: the collection; u"": the store
    std::vector<std::u16string> after;  // what the following steps yield
  };
  const Case cases[] = {
      {"the current record", 2, u"2", {u"3", u"4"}},
      {"the first record, as the current one", 1, u"1", {u"2", u"3", u"4"}},
      {"the last record, as the current one", 4, u"4", {}},
      {"a record ahead", 1, u"3", {u"2", u"4"}},
      {"the collection", 2, nullptr, {}},
      {"the store", 2, u"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(QvRegistryOpenStore(&kStore, nullptr, &store), STATUS_SUCCESS);
    ASSERT_EQ(QvRegistryOpenCollection(store, 0, &kCollection, &collection), STATUS_SUCCESS);
    for (const char16_t* name : {u"1", u"2", u"3", u"4"}) Record(name);
    void* enumeration = nullptr;
    ASSERT_EQ(QvRegistryOpenEnumeration(collection, nullptr, &enumeration), STATUS_SUCCESS);
    void* record = nullptr;
    for (int i = 0; i < c.steps; ++i)
      ASSERT_EQ(QvRegistryFindNextRecordByLocation(enumeration, &record), STATUS_SUCCESS);
    void* deleted = store;
    if (c.deleted == nullptr) {
      deleted = collection;
    } else if (*c.deleted != u'\0') {
      ASSERT_EQ(QvRegistryOpenRecord(collection, &Name(c.deleted), &deleted), STATUS_SUCCESS);
    }
    ASSERT_EQ(QvRegistryDeleteRecord(deleted), STATUS_SUCCESS);
    for (const std::u16string& name : c.after) {
      ASSERT_EQ(QvRegistryFindNextRecordByLocation(enumeration, &record), STATUS_SUCCESS);
      void* expected = nullptr;
      ASSERT_EQ(QvRegistryOpenRecord(collection, &Name(name), &expected), STATUS_SUCCESS);
      EXPECT_EQ(record, expected);
    }
    EXPECT_EQ(QvRegistryFindNextRecordByLocation(enumeration, &record), STATUS_NOT_FOUND);
    EXPECT_EQ(QvRegistryCloseEnumeration(enumeration), STATUS_SUCCESS);
    if (deleted != store) ASSERT_EQ(QvRegistryDeleteRecord(store), STATUS_SUCCESS);
  }
}

TEST_F(RegistryOperations, DeletingTheFirstChildMovesTheListHead) {
  void* first = Record(u"1");
  Record(u"2");
  Record(u"3");
  ASSERT_EQ(QvRegistryDeleteRecord(first), STATUS_SUCCESS);
  void* enumeration = nullptr;
  ASSERT_EQ(QvRegistryOpenEnumeration(collection, nullptr, &enumeration), STATUS_SUCCESS);
  void* record = nullptr;
  ASSERT_EQ(QvRegistryFindNextRecordByLocation(enumeration, &record), STATUS_SUCCESS);
  void* two = nullptr;
  ASSERT_EQ(QvRegistryOpenRecord(collection, &Name(u"2"), &two), STATUS_SUCCESS);
  EXPECT_EQ(record, two);
  QvRegistryCloseEnumeration(enumeration);
  // Deleting the only store empties the root's list.
  ASSERT_EQ(QvRegistryDeleteRecord(store), STATUS_SUCCESS);
  EXPECT_EQ(Dump(), "Registry\n" + std::string(92, '-') + "\n");
}

TEST_F(RegistryOperations, HandlesOfTheWrongKindAreRefused) {
  void* record = Record(u"r");
  void* out = nullptr;
  EXPECT_EQ(QvRegistryCreateRecord(store, &Name(u"x"), 0, &out, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(QvRegistryOpenCollection(collection, 0, &kCollection, &out), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Write(collection, u"v", {1}), STATUS_INVALID_PARAMETER);
  const UNICODE_STRING odd{3, 4, const_cast<char16_t*>(u"ab")};
  EXPECT_EQ(QvRegistryOpenRecord(collection, &odd, &out), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Read(record, u"v"), std::nullopt);
}

TEST_F(RegistryOperations, FinalizeWritesAndEndsTheStore) {
  ASSERT_EQ(Write(Record(u"r"), u"v", {1, 2}), STATUS_SUCCESS);
  ASSERT_EQ(QvRegistryFinalize(), STATUS_SUCCESS);
  void* out = nullptr;
  EXPECT_EQ(QvRegistryOpenStore(&kStore, nullptr, &out), STATUS_STORE_NOT_STARTED);
  ASSERT_EQ(StartAt(path), STATUS_SUCCESS);
  ASSERT_EQ(QvRegistryOpenStore(&kStore, nullptr, &store), STATUS_SUCCESS);
  ASSERT_EQ(QvRegistryOpenCollection(store, 0, &kCollection, &collection), STATUS_SUCCESS);
  void* record = nullptr;
  ASSERT_EQ(QvRegistryOpenRecord(collection, &Name(u"r"), &record), STATUS_SUCCESS);
  EXPECT_EQ(Read(record, u"v"), (Bytes{1, 2}));
}

using RegistryConcurrency = RegistryFixture;

// Writers, flushes and a dump run at once; the file written last holds every record.
TEST_F(RegistryConcurrency, WritersAndFlushesKeepTheTreeWhole) {
  ASSERT_EQ(StartAt(path), STATUS_SUCCESS);
  void* store = nullptr;
  ASSERT_EQ(QvRegistryOpenStore(&kStore, nullptr, &store), STATUS_SUCCESS);
  constexpr int kThreads = 4;
  constexpr int kRecords = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, store] {
      const GUID id{static_cast<std::uint32_t>(t + 1), 0, 0, {}};
      void* collection = nullptr;
      ASSERT_EQ(QvRegistryOpenCollection(store, 0, &id, &collection), STATUS_SUCCESS);
      for (int r = 0; r < kRecords; ++r) {
        void* record = nullptr;
        const std::u16string name = u"r" + std::u16string(1, static_cast<char16_t>(u'A' + r));
        ASSERT_EQ(QvRegistryCreateRecord(collection, &Name(name), 0, &record, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(Write(record, u"v", {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(r)}), STATUS_SUCCESS);
        if (r % 10 == 0) {
          ASSERT_EQ(QvRegistryCloseRecord(record), STATUS_SUCCESS);
        }
      }
    });
  }
  threads.emplace_back([] { (void)Dump(); });
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(QvRegistryFinalize(), STATUS_SUCCESS);
  ASSERT_EQ(StartAt(path), STATUS_SUCCESS);
  for (int t = 0; t < kThreads; ++t) {
    const GUID id{static_cast<std::uint32_t>(t + 1), 0, 0, {}};
    void* collection = nullptr;
    ASSERT_EQ(QvRegistryOpenStore(&kStore, nullptr, &store), STATUS_SUCCESS);
    ASSERT_EQ(QvRegistryOpenCollection(store, 0, &id, &collection), STATUS_SUCCESS);
    void* enumeration = nullptr;
    ASSERT_EQ(QvRegistryOpenEnumeration(collection, nullptr, &enumeration), STATUS_SUCCESS);
    int count = 0;
    void* record = nullptr;
    while (QvRegistryFindNextRecordByLocation(enumeration, &record) == STATUS_SUCCESS) {
      EXPECT_EQ(Read(record, u"v"), (Bytes{static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(count)}));
      ++count;
    }
    QvRegistryCloseEnumeration(enumeration);
    EXPECT_EQ(count, kRecords);
  }
}

}  // namespace
