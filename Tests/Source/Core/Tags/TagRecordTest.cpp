#include "Source/Core/Component/InterfacePtr.h"
#include "Source/Core/Memory/Pool.h"
#include "Source/Core/Storage/StorageManager.h"
#include "Source/Core/Tags/TagRecord.h"

#include "Tests/Source/Core/Tags/TagTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using TagTest::MakeSet;
using TagTest::Tag;
using TagTest::TagsOf;

constexpr GUID kKeyGuid = {0x11111111, 0x2222, 0x3333, {0, 0, 0, 0, 0, 0, 0, 1}};

// A record with an index key, then the array attribute, then the bitmap attribute: the tag code must
// find its attributes by GUID, not by position. The descriptor comes from the storage manager and owns
// the pool blocks in its fields, as every descriptor handed to WriteToRecordDescriptor must.
class TagRecord : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(descriptor_, nullptr); }
  void TearDown() override { StorageManager::FreeRecordDescriptor(descriptor_); }

  _STM_DATA_DESCRIPTOR& Bitmap() { return descriptor_->Fields[2]; }
  _STM_DATA_DESCRIPTOR& Array() { return descriptor_->Fields[1]; }

  // An exactly sized pool copy of `bytes` in place of the field's buffer, as a read would leave it.
  static void Store(_STM_DATA_DESCRIPTOR& d, const std::vector<std::uint8_t>& bytes) {
    FreePool(d.Buffer);
    d.Buffer = nullptr;
    if (!bytes.empty()) {
      d.Buffer = AllocatePool(PagedPool, bytes.size());
      ASSERT_NE(d.Buffer, nullptr);
      std::memcpy(d.Buffer, bytes.data(), bytes.size());
    }
    d.BufferLength = static_cast<std::uint32_t>(bytes.size());
    d.DataLength = d.BufferLength;
  }

  static std::vector<std::uint8_t> ArrayBytes(const std::vector<std::uint64_t>& tags) {
    std::vector<std::uint8_t> bytes(tags.size() * 8);
    if (!tags.empty()) std::memcpy(bytes.data(), tags.data(), bytes.size());
    return bytes;
  }

  _STM_FIELD_DEFINITION fieldDefinitions_[3] = {
      {kKeyGuid, 1, 16}, {Tags::GUID_LONG_TAGS, 3, 0x10000}, {Tags::GUID_BITMAP_0, 3, 64}};
  _STM_RECORD_DEFINITION definition_{3, fieldDefinitions_};
  _STM_RECORD_DESCRIPTOR* descriptor_ = StorageManager::AllocateRecordDescriptor(3);
};

TEST_F(TagRecord, WriteStoresBothPartsInTheirLayout) {
  auto set = MakeSet({0, 9, 511, 5000, Tag(1, 5)});
  ASSERT_EQ(set->WriteToRecordDescriptor(&definition_, descriptor_), STATUS_SUCCESS);
  ASSERT_EQ(Bitmap().DataLength, 64u);
  EXPECT_EQ(Bitmap().BufferLength, 64u) << "a store writes BufferLength bytes";
  const auto* bits = static_cast<const std::uint8_t*>(Bitmap().Buffer);
  EXPECT_EQ(bits[0], 0x01);
  EXPECT_EQ(bits[1], 0x02);   // tag 9: bit 1 of byte 1
  EXPECT_EQ(bits[63], 0x80);  // tag 511: the top bit of the last byte
  ASSERT_EQ(Array().DataLength, 16u);
  std::uint64_t stored[2];
  std::memcpy(stored, Array().Buffer, sizeof(stored));
  EXPECT_EQ(stored[0], 5000u);
  EXPECT_EQ(stored[1], Tag(1, 5));
  EXPECT_EQ(Array().BufferLength, 16u);
  EXPECT_EQ(descriptor_->Fields[0].DataLength, 0u) << "the key attribute is not touched";
}

TEST_F(TagRecord, WriteReusesLargeEnoughBuffersAndFreesReplacedOnes) {
  Store(Array(), std::vector<std::uint8_t>(64, 0xCC));
  void* const reusable = Array().Buffer;
  Array().DataLength = 0;
  auto set = MakeSet({600, 601});
  ASSERT_EQ(set->WriteToRecordDescriptor(&definition_, descriptor_), STATUS_SUCCESS);
  EXPECT_EQ(Array().Buffer, reusable);
  EXPECT_EQ(Array().BufferLength, 16u) << "the value's length, not the block's";
  EXPECT_EQ(Array().DataLength, 16u);
  EXPECT_NE(Bitmap().Buffer, nullptr) << "no bitmap tag: the bitmap attribute is written, empty";
  EXPECT_EQ(Bitmap().BufferLength, 0u);

  // A larger array no longer fits: the block is freed (a leak or a double free shows under ASan) and a
  // new one holds the tags.
  std::vector<std::uint64_t> many;
  for (std::uint32_t n = 0; n < 12; ++n) many.push_back(1000 + n);
  ASSERT_EQ(TagTest::AddTags(set.get(), many), STATUS_SUCCESS);
  ASSERT_EQ(TagTest::AddTags(set.get(), {3}), STATUS_SUCCESS);
  ASSERT_EQ(set->WriteToRecordDescriptor(&definition_, descriptor_), STATUS_SUCCESS);
  ASSERT_EQ(Array().BufferLength, 14u * 8);
  EXPECT_EQ(Array().DataLength, 14u * 8);
  std::uint64_t last = 0;
  std::memcpy(&last, static_cast<const std::uint8_t*>(Array().Buffer) + 13 * 8, sizeof(last));
  EXPECT_EQ(last, 1011u);
  EXPECT_EQ(Bitmap().DataLength, 64u);

  // Emptied: the blocks stay, with length 0, so that a store writes both parts empty rather than
  // skipping them.
  void* const arrayBlock = Array().Buffer;
  void* const bitmapBlock = Bitmap().Buffer;
  ASSERT_EQ(set->RemoveAll(), STATUS_SUCCESS);
  ASSERT_EQ(set->WriteToRecordDescriptor(&definition_, descriptor_), STATUS_SUCCESS);
  EXPECT_EQ(Array().Buffer, arrayBlock);
  EXPECT_EQ(Bitmap().Buffer, bitmapBlock);
  for (_STM_DATA_DESCRIPTOR* d : {&Array(), &Bitmap()}) {
    EXPECT_EQ(d->BufferLength, 0u);
    EXPECT_EQ(d->DataLength, 0u);
  }
}

TEST_F(TagRecord, ReadGivesUnionOfStoredAndCurrentTags) {
  auto writer = MakeSet({4, 600, Tag(1, 5)});
  ASSERT_EQ(writer->WriteToRecordDescriptor(&definition_, descriptor_), STATUS_SUCCESS);
  auto reader = MakeSet({5, 700});
  ASSERT_EQ(reader->PopulateByRecordDescriptor(&definition_, descriptor_), STATUS_SUCCESS);
  EXPECT_EQ(TagsOf(reader.get()), (std::vector<std::uint64_t>{4, 5, 600, 700, Tag(1, 5)}));
}

TEST_F(TagRecord, ReadRefusesMalformedAttributesAndKeepsTheSet) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bitmap;
    std::vector<std::uint64_t> array;
    std::uint32_t arrayTrim;  // bytes cut from the end of the array attribute
    NTSTATUS status;
  };
  const std::vector<std::uint8_t> fullBitmap(64, 0x01);
  const Case cases[] = {
      {"32-byte bitmap", std::vector<std::uint8_t>(32, 0), {}, 0, STATUS_QV_BAD_TAG_RECORD},
      {"65-byte bitmap", std::vector<std::uint8_t>(65, 0), {}, 0, STATUS_QV_BAD_TAG_RECORD},
      {"array not a multiple of 8", fullBitmap, {600, 700}, 3, STATUS_QV_BAD_TAG_RECORD},
      {"array descending", {}, {700, 600}, 0, STATUS_INVALID_PARAMETER},
      {"array repeated", {}, {600, 600}, 0, STATUS_INVALID_PARAMETER},
      {"array equal but for further bits", {}, {600, 0x0100000000000258ull}, 0, STATUS_INVALID_PARAMETER},
      {"small tag in the array", {}, {5, 600}, 0, STATUS_INVALID_PARAMETER},
      {"both empty", {}, {}, 0, STATUS_SUCCESS},
      {"valid", fullBitmap, {600, Tag(1, 1)}, 0, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> array = ArrayBytes(c.array);
    array.resize(array.size() - c.arrayTrim);
    Store(Bitmap(), c.bitmap);
    Store(Array(), array);
    auto set = MakeSet({1, 1000});
    EXPECT_EQ(set->PopulateByRecordDescriptor(&definition_, descriptor_), c.status) << c.name;
    std::vector<std::uint64_t> tags = TagsOf(set.get());
    if (c.status != STATUS_SUCCESS) {
      EXPECT_EQ(tags, (std::vector<std::uint64_t>{1, 1000})) << c.name;
    } else {
      EXPECT_GE(tags.size(), 2u + c.array.size()) << c.name;
    }
  }
}

TEST_F(TagRecord, ReadNeverPassesTheBufferLength) {
  Store(Bitmap(), std::vector<std::uint8_t>(64, 0xFF));
  Bitmap().BufferLength = 32;  // a read that claims more data than the buffer holds
  auto set = MakeSet();
  EXPECT_EQ(set->PopulateByRecordDescriptor(&definition_, descriptor_), STATUS_QV_BAD_TAG_RECORD);
  FreePool(Bitmap().Buffer);
  Bitmap().Buffer = nullptr;
  Bitmap().BufferLength = 64;
  EXPECT_EQ(set->PopulateByRecordDescriptor(&definition_, descriptor_), STATUS_QV_BAD_TAG_RECORD);
}

TEST_F(TagRecord, MissingAttributesAreNotFound) {
  auto set = MakeSet({1});
  for (std::uint32_t missing : {1u, 2u}) {
    _STM_FIELD_DEFINITION definitions[3];
    std::memcpy(definitions, fieldDefinitions_, sizeof(definitions));
    definitions[missing].FieldGuid = kKeyGuid;
    _STM_RECORD_DEFINITION definition{3, definitions};
    EXPECT_EQ(set->PopulateByRecordDescriptor(&definition, descriptor_), STATUS_NOT_FOUND) << missing;
    EXPECT_EQ(set->WriteToRecordDescriptor(&definition, descriptor_), STATUS_NOT_FOUND) << missing;
  }
  // A descriptor shorter than the definition is refused before anything is read or written.
  _STM_RECORD_DESCRIPTOR shortDescriptor{2, descriptor_->Fields};
  EXPECT_EQ(set->WriteToRecordDescriptor(&definition_, &shortDescriptor), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Array().DataLength, 0u);
}

// Tag records kept by a storage manager: an 8-byte key, then the two tag attributes.
const _STM_FIELD_DEFINITION kStoredFields[] = {{kKeyGuid, StorageManager::kFieldTypeFixedSize, 8},
                                               {Tags::GUID_BITMAP_0, 0, Tags::kStoredBitmapLength},
                                               {Tags::GUID_LONG_TAGS, 0, 0x10000}};
constexpr _STM_RECORD_DEFINITION kStoredDefinition{3, kStoredFields};
constexpr GUID kTagStoreId = {0x7A65, 0, 0, {}};
const StorageManager::_STM_COLLECTION_DEFINITION kTagCollections[] = {
    {GUID_PATTERN_TAG_IDENTITIES_TABLE, 1, kStoredDefinition}};
const StorageManager::_STM_STORE_DEFINITION kTagStores[] = {{kTagStoreId, 1, kTagCollections}};
const StorageManager::_STM_STORES kTagStorage = {1, kTagStores};

using DescriptorPtr = std::unique_ptr<_STM_RECORD_DESCRIPTOR, decltype(&StorageManager::FreeRecordDescriptor)>;

// A descriptor from the storage manager whose fields hold zeroed pool blocks of the given lengths.
DescriptorPtr NewDescriptor(std::initializer_list<std::uint32_t> lengths) {
  DescriptorPtr descriptor(StorageManager::AllocateRecordDescriptor(static_cast<std::uint32_t>(lengths.size())),
                           &StorageManager::FreeRecordDescriptor);
  EXPECT_NE(descriptor, nullptr);
  std::uint32_t i = 0;
  for (std::uint32_t length : lengths) {
    _STM_DATA_DESCRIPTOR& field = descriptor->Fields[i++];
    if (length == 0) continue;
    field.Buffer = AllocatePool(PagedPool, length);
    EXPECT_NE(field.Buffer, nullptr);
    std::memset(field.Buffer, 0, length);
    field.BufferLength = length;
  }
  return descriptor;
}

class TagRecordInStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(StorageManager::CreateStorageManager(&kTagStorage, Out(storage_)), STATUS_SUCCESS);
    ASSERT_EQ(storage_->OpenStore(&kTagStoreId, Out(store_)), STATUS_SUCCESS);
    ASSERT_EQ(store_->OpenCollection(&GUID_PATTERN_TAG_IDENTITIES_TABLE, Out(collection_)), STATUS_SUCCESS);
  }
  void TearDown() override {
    collection_.Reset();
    store_.Reset();
    storage_.Reset();
  }

  template <typename I>
  static I** Out(InterfacePtr<I>& holder) {
    return reinterpret_cast<I**>(holder.Receive());
  }

  // The tags of the record under `key`, read through the manager into a fresh descriptor.
  std::vector<std::uint64_t> ReadBack(std::uint64_t key) {
    _STM_DATA_DESCRIPTOR index{&key, sizeof(key), 0, 0};
    StorageManager::_STM_PARTITION_DESCRIPTOR partition{};
    EXPECT_EQ(collection_->AcquireLockByIndexShared(&index, &partition), STATUS_SUCCESS);
    InterfacePtr<StorageManager::IRecord> record;
    EXPECT_EQ(collection_->FindRecordByIndex(&index, Out(record)), STATUS_SUCCESS);
    DescriptorPtr in = NewDescriptor({8, Tags::kStoredBitmapLength, 0x100});
    if (record) {
      EXPECT_EQ(record->Read(in.get()), STATUS_SUCCESS);
    }
    EXPECT_EQ(collection_->ReleaseLock(&partition), STATUS_SUCCESS);
    auto set = MakeSet();
    EXPECT_EQ(set->PopulateByRecordDescriptor(&kStoredDefinition, in.get()), STATUS_SUCCESS);
    return TagsOf(set.get());
  }

  InterfacePtr<StorageManager::IStorage> storage_;
  InterfacePtr<StorageManager::IStore> store_;
  InterfacePtr<StorageManager::ICollection> collection_;
};

// A tag set written into a manager's descriptor, stored as a new record and read back gives the same
// tags; an empty part is stored as an empty attribute.
TEST_F(TagRecordInStorage, TagsStoredThroughTheManagerReadBackUnchanged) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> tags;
  };
  const Case cases[] = {
      {"both parts", {0, 9, 511, 512, 5000, Tag(1, 5), Tag(0xFFFF, 0xFFFFFFFF)}},
      {"array only", {600, Tag(2, 3)}},
      {"bitmap only", {1, 2, 3}},
      {"no tag", {}},
  };
  std::uint64_t key = 0x1000;
  for (const Case& c : cases) {
    ++key;
    auto written = MakeSet(c.tags);
    DescriptorPtr out = NewDescriptor({8, 0, 0});
    std::memcpy(out->Fields[0].Buffer, &key, sizeof(key));
    ASSERT_EQ(written->WriteToRecordDescriptor(&kStoredDefinition, out.get()), STATUS_SUCCESS) << c.name;
    StorageManager::_STM_PARTITION_DESCRIPTOR partition{};
    ASSERT_EQ(collection_->AcquireLockByIndexExclusive(&out->Fields[0], &partition), STATUS_SUCCESS);
    EXPECT_EQ(collection_->WriteRecord(out.get(), nullptr), STATUS_SUCCESS) << c.name;
    EXPECT_EQ(collection_->ReleaseLock(&partition), STATUS_SUCCESS);
    EXPECT_EQ(ReadBack(key), TagsOf(written.get())) << c.name;
  }
}

// Read, add tags and write back through the same descriptor: the read's buffers are reused or
// replaced, and the record then holds the union.
TEST_F(TagRecordInStorage, ReadModifyWriteThroughOneDescriptor) {
  std::uint64_t key = 77;
  {
    auto first = MakeSet({4, 600});
    DescriptorPtr out = NewDescriptor({8, 0, 0});
    std::memcpy(out->Fields[0].Buffer, &key, sizeof(key));
    ASSERT_EQ(first->WriteToRecordDescriptor(&kStoredDefinition, out.get()), STATUS_SUCCESS);
    ASSERT_EQ(collection_->WriteRecord(out.get(), nullptr), STATUS_SUCCESS);
  }
  _STM_DATA_DESCRIPTOR index{&key, sizeof(key), 0, 0};
  InterfacePtr<StorageManager::IRecord> record;
  ASSERT_EQ(collection_->FindRecordByIndex(&index, Out(record)), STATUS_SUCCESS);
  DescriptorPtr descriptor = NewDescriptor({8, Tags::kStoredBitmapLength, 8});
  ASSERT_EQ(record->Read(descriptor.get()), STATUS_SUCCESS);
  auto set = MakeSet({5, 700, Tag(3, 1)});
  ASSERT_EQ(set->PopulateByRecordDescriptor(&kStoredDefinition, descriptor.get()), STATUS_SUCCESS);
  // The array now needs 24 bytes: its 8-byte block is replaced; the bitmap's is reused.
  ASSERT_EQ(set->WriteToRecordDescriptor(&kStoredDefinition, descriptor.get()), STATUS_SUCCESS);
  ASSERT_EQ(record->Write(descriptor.get()), STATUS_SUCCESS);
  record.Reset();
  EXPECT_EQ(ReadBack(key), (std::vector<std::uint64_t>{4, 5, 600, 700, Tag(3, 1)}));
}

// Tags in both parts are stored, one part is then emptied and the record written again: reading it
// back gives the emptied part empty, not the tags it held before. The second write goes through the
// descriptor of the first or through a fresh one.
TEST_F(TagRecordInStorage, AnEmptiedPartIsStoredEmpty) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> removed;
    bool freshDescriptor;
    std::vector<std::uint64_t> left;
  };
  const std::vector<std::uint64_t> bitmapPart{4, 9};
  const std::vector<std::uint64_t> arrayPart{600, Tag(1, 5)};
  const Case cases[] = {
      {"bitmap emptied", bitmapPart, false, arrayPart},
      {"array emptied", arrayPart, false, bitmapPart},
      {"bitmap emptied, fresh descriptor", bitmapPart, true, arrayPart},
      {"array emptied, fresh descriptor", arrayPart, true, bitmapPart},
  };
  std::uint64_t key = 0x2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++key;
    auto set = MakeSet({4, 9, 600, Tag(1, 5)});
    DescriptorPtr first = NewDescriptor({8, 0, 0});
    std::memcpy(first->Fields[0].Buffer, &key, sizeof(key));
    ASSERT_EQ(set->WriteToRecordDescriptor(&kStoredDefinition, first.get()), STATUS_SUCCESS);
    ASSERT_EQ(collection_->WriteRecord(first.get(), nullptr), STATUS_SUCCESS);
    ASSERT_EQ(ReadBack(key), (std::vector<std::uint64_t>{4, 9, 600, Tag(1, 5)}));

    std::vector<_QV_TAG> tags;
    for (std::uint64_t value : c.removed) tags.push_back({value});
    std::vector<const _QV_TAG*> pointers;
    for (const _QV_TAG& tag : tags) pointers.push_back(&tag);
    ASSERT_EQ(set->RemoveByArray(pointers.data(), static_cast<std::uint32_t>(pointers.size())), STATUS_SUCCESS);
    DescriptorPtr second = c.freshDescriptor ? NewDescriptor({8, 0, 0}) : std::move(first);
    ASSERT_EQ(set->WriteToRecordDescriptor(&kStoredDefinition, second.get()), STATUS_SUCCESS);
    _STM_DATA_DESCRIPTOR index{&key, sizeof(key), 0, 0};
    InterfacePtr<StorageManager::IRecord> record;
    ASSERT_EQ(collection_->FindRecordByIndex(&index, Out(record)), STATUS_SUCCESS);
    ASSERT_EQ(record->Write(second.get()), STATUS_SUCCESS);
    record.Reset();
    EXPECT_EQ(ReadBack(key), c.left);
  }
}

}  // namespace
