#include "Source/Core/Memory/Pool.h"
#include "Source/Core/Tags/TagRecord.h"

#include "Tests/Source/Engine/Tags/TagTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using TagTest::MakeSet;
using TagTest::Tag;
using TagTest::TagsOf;

constexpr GUID kKeyGuid = {0x11111111, 0x2222, 0x3333, {0, 0, 0, 0, 0, 0, 0, 1}};

// A record with an index key, then the array attribute, then the bitmap attribute: the tag code must
// find its attributes by GUID, not by position.
class TagRecord : public ::testing::Test {
 protected:
  void TearDown() override {
    for (_STM_DATA_DESCRIPTOR& d : fields_) {
      if (d.OwnsBuffer) FreePool(d.Buffer);
    }
  }

  _STM_DATA_DESCRIPTOR& Bitmap() { return fields_[2]; }
  _STM_DATA_DESCRIPTOR& Array() { return fields_[1]; }

  void Store(_STM_DATA_DESCRIPTOR& d, std::vector<std::uint8_t>& bytes) {
    d.Buffer = bytes.data();
    d.BufferLength = static_cast<std::uint32_t>(bytes.size());
    d.DataLength = d.BufferLength;
    d.OwnsBuffer = false;
  }

  static std::vector<std::uint8_t> ArrayBytes(const std::vector<std::uint64_t>& tags) {
    std::vector<std::uint8_t> bytes(tags.size() * 8);
    if (!tags.empty()) std::memcpy(bytes.data(), tags.data(), bytes.size());
    return bytes;
  }

  _STM_FIELD_DEFINITION fieldDefinitions_[3] = {
      {kKeyGuid, 1, 16}, {Tags::GUID_LONG_TAGS, 3, 0x10000}, {Tags::GUID_BITMAP_0, 3, 64}};
  _STM_RECORD_DEFINITION definition_{3, fieldDefinitions_};
  _STM_DATA_DESCRIPTOR fields_[3] = {};
  _STM_RECORD_DESCRIPTOR descriptor_{3, fields_};
};

TEST_F(TagRecord, WriteStoresBothPartsInTheirLayout) {
  auto set = MakeSet({0, 9, 511, 5000, Tag(1, 5)});
  ASSERT_EQ(set->WriteToRecordDescriptor(&definition_, &descriptor_), STATUS_SUCCESS);
  ASSERT_EQ(Bitmap().DataLength, 64u);
  const auto* bits = static_cast<const std::uint8_t*>(Bitmap().Buffer);
  EXPECT_EQ(bits[0], 0x01);
  EXPECT_EQ(bits[1], 0x02);   // tag 9: bit 1 of byte 1
  EXPECT_EQ(bits[63], 0x80);  // tag 511: the top bit of the last byte
  ASSERT_EQ(Array().DataLength, 16u);
  std::uint64_t stored[2];
  std::memcpy(stored, Array().Buffer, sizeof(stored));
  EXPECT_EQ(stored[0], 5000u);
  EXPECT_EQ(stored[1], Tag(1, 5));
  EXPECT_EQ(fields_[0].DataLength, 0u) << "the key attribute is not touched";
}

TEST_F(TagRecord, WriteReusesLargeEnoughBuffersAndEmptiesUnusedParts) {
  std::vector<std::uint8_t> callerArray(64, 0xCC);
  Store(Array(), callerArray);
  Array().DataLength = 0;
  auto set = MakeSet({600, 601});
  ASSERT_EQ(set->WriteToRecordDescriptor(&definition_, &descriptor_), STATUS_SUCCESS);
  EXPECT_EQ(Array().Buffer, callerArray.data());
  EXPECT_FALSE(Array().OwnsBuffer);
  EXPECT_EQ(Array().DataLength, 16u);
  EXPECT_EQ(Bitmap().DataLength, 0u) << "no bitmap tag: the bitmap attribute is empty";

  // A larger array no longer fits the caller's buffer: a new owned one is allocated.
  std::vector<std::uint64_t> many;
  for (std::uint32_t n = 0; n < 12; ++n) many.push_back(1000 + n);
  ASSERT_EQ(TagTest::AddTags(set.get(), many), STATUS_SUCCESS);
  ASSERT_EQ(TagTest::AddTags(set.get(), {3}), STATUS_SUCCESS);
  ASSERT_EQ(set->WriteToRecordDescriptor(&definition_, &descriptor_), STATUS_SUCCESS);
  EXPECT_NE(Array().Buffer, callerArray.data());
  EXPECT_TRUE(Array().OwnsBuffer);
  EXPECT_EQ(Array().DataLength, 14u * 8);
  EXPECT_EQ(Bitmap().DataLength, 64u);

  // Emptied: owned buffers are freed.
  ASSERT_EQ(set->RemoveAll(), STATUS_SUCCESS);
  ASSERT_EQ(set->WriteToRecordDescriptor(&definition_, &descriptor_), STATUS_SUCCESS);
  EXPECT_EQ(Array().DataLength, 0u);
  EXPECT_EQ(Array().Buffer, nullptr);
  EXPECT_FALSE(Array().OwnsBuffer);
  EXPECT_EQ(Bitmap().Buffer, nullptr);
}

TEST_F(TagRecord, ReadGivesUnionOfStoredAndCurrentTags) {
  auto writer = MakeSet({4, 600, Tag(1, 5)});
  ASSERT_EQ(writer->WriteToRecordDescriptor(&definition_, &descriptor_), STATUS_SUCCESS);
  auto reader = MakeSet({5, 700});
  ASSERT_EQ(reader->PopulateByRecordDescriptor(&definition_, &descriptor_), STATUS_SUCCESS);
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
    std::vector<std::uint8_t> bitmap = c.bitmap;
    std::vector<std::uint8_t> array = ArrayBytes(c.array);
    array.resize(array.size() - c.arrayTrim);
    Store(Bitmap(), bitmap);
    Store(Array(), array);
    auto set = MakeSet({1, 1000});
    EXPECT_EQ(set->PopulateByRecordDescriptor(&definition_, &descriptor_), c.status) << c.name;
    std::vector<std::uint64_t> tags = TagsOf(set.get());
    if (c.status != STATUS_SUCCESS) {
      EXPECT_EQ(tags, (std::vector<std::uint64_t>{1, 1000})) << c.name;
    } else {
      EXPECT_GE(tags.size(), 2u + c.array.size()) << c.name;
    }
  }
}

TEST_F(TagRecord, ReadNeverPassesTheBufferLength) {
  std::vector<std::uint8_t> bitmap(64, 0xFF);
  Store(Bitmap(), bitmap);
  Bitmap().BufferLength = 32;  // a read that claims more data than the buffer holds
  auto set = MakeSet();
  EXPECT_EQ(set->PopulateByRecordDescriptor(&definition_, &descriptor_), STATUS_QV_BAD_TAG_RECORD);
  Bitmap().Buffer = nullptr;
  Bitmap().BufferLength = 64;
  EXPECT_EQ(set->PopulateByRecordDescriptor(&definition_, &descriptor_), STATUS_QV_BAD_TAG_RECORD);
}

TEST_F(TagRecord, MissingAttributesAreNotFound) {
  auto set = MakeSet({1});
  for (std::uint32_t missing : {1u, 2u}) {
    _STM_FIELD_DEFINITION definitions[3];
    std::memcpy(definitions, fieldDefinitions_, sizeof(definitions));
    definitions[missing].FieldGuid = kKeyGuid;
    _STM_RECORD_DEFINITION definition{3, definitions};
    EXPECT_EQ(set->PopulateByRecordDescriptor(&definition, &descriptor_), STATUS_NOT_FOUND) << missing;
    EXPECT_EQ(set->WriteToRecordDescriptor(&definition, &descriptor_), STATUS_NOT_FOUND) << missing;
  }
  // A descriptor shorter than the definition is refused before anything is read or written.
  _STM_RECORD_DESCRIPTOR shortDescriptor{2, fields_};
  EXPECT_EQ(set->WriteToRecordDescriptor(&definition_, &shortDescriptor), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(fields_[1].DataLength, 0u);
}

}  // namespace
