#include "Source/Core/FileType/FileClassifier.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/FileType/ClassifierBlob.h"
#include "Tests/Source/Core/FileType/ClassifierBlobBuilder.h"

namespace {

using Classification::FileClassifier;
using ClassifierBlobs::Builder;
using ClassifierBlobs::EntrySpec;

std::vector<std::uint8_t> Hash(std::uint8_t seed) { return std::vector<std::uint8_t>(32, seed); }

// Tag collection and tag set that keep plain u64 tags: enough to see what the classifier hands on.
class FakeTagCollection : public QVComponent<Tags::ITagCollection> {
 public:
  FakeTagCollection(void* context, std::vector<std::uint64_t> tags) : QVComponent(context), tags_(std::move(tags)) {}
  const std::vector<std::uint64_t>& Tags() const { return tags_; }
  std::uint32_t GetEnumContextLength() override { return 8; }
  NTSTATUS GetTagCount(std::uint32_t* count) override {
    *count = static_cast<std::uint32_t>(tags_.size());
    return STATUS_SUCCESS;
  }
  NTSTATUS GetFirstTag(std::uint32_t, void*, std::uint32_t*, _QV_TAG*) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS GetNextTag(void*, std::uint32_t*, _QV_TAG*) override { return STATUS_NOT_IMPLEMENTED; }
  std::uint8_t TagExists(const _QV_TAG*) override { return 0; }
  NTSTATUS Duplicate(Tags::ITagCollection**) override { return STATUS_NOT_IMPLEMENTED; }
  Tags::TagState* GetTagState() override { return nullptr; }

 private:
  std::vector<std::uint64_t> tags_;
};

class FakeTagSet : public QVComponent<Tags::ITagSet> {
 public:
  explicit FakeTagSet(void* context) : QVComponent(context) {}
  NTSTATUS PopulateByConfig(const _TAG_VALUES* values) override {
    for (std::uint16_t i = 0; i < values->Count; ++i) {
      const _TAG_VALUE& item = values->Values[i];
      if (item.Type != 3 || item.Length != 8) return STATUS_QV_BAD_TAG_VALUE;
      std::uint64_t tag = 0;
      std::memcpy(&tag, item.Value, 8);
      tags_.push_back(tag);
    }
    return STATUS_SUCCESS;
  }
  NTSTATUS ProduceTagCollection(std::uint8_t, Tags::ITagCollection** out) override {
    *out = new FakeTagCollection(nullptr, tags_);
    return STATUS_SUCCESS;
  }
  NTSTATUS PopulateByCollection(Tags::ITagCollection*, std::uint8_t) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS PopulateByArray(const _QV_TAG* const*, std::uint32_t) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS PopulateByRecordDescriptor(const _STM_RECORD_DEFINITION*, const _STM_RECORD_DESCRIPTOR*) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  NTSTATUS RemoveByCollection(Tags::ITagCollection*) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS RemoveByArray(const _QV_TAG* const*, std::uint32_t) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS RemoveByLimits(Tags::ITagCollection*) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS RemoveAll() override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS WriteToRecordDescriptor(const _STM_RECORD_DEFINITION*, _STM_RECORD_DESCRIPTOR*) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  NTSTATUS IsEqual(Tags::ITagSet*, std::uint8_t*) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS IsSubset(Tags::ITagSet*, std::uint8_t*) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS IsSuperset(Tags::ITagSet*, std::uint8_t*) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS IsEmpty(std::uint8_t*) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS TagExistsInLimits(Tags::ITagSet*, std::uint8_t*) override { return STATUS_NOT_IMPLEMENTED; }

 private:
  std::vector<std::uint64_t> tags_;
};

int g_tagSetsMade = 0;
NTSTATUS MakeFakeTagSet(void* context, Tags::ITagSet** out) {
  ++g_tagSetsMade;
  *out = new FakeTagSet(context);
  return STATUS_SUCCESS;
}

struct Thrown {
  void* context;
  std::vector<std::uint64_t> tags;
  std::vector<std::uint8_t> hash;
};

struct RecordingSink : Classification::IClassifierBus {
  std::vector<Thrown> thrown;
  std::size_t failAt = SIZE_MAX;
  std::uint32_t nextType = 0;
  std::uint32_t EventTypeOf(IEvent*) override { return nextType; }
  NTSTATUS ThrowAddModuleTags(void* context, std::span<const std::uint8_t> hash, Tags::ITagCollection* tags) override {
    if (thrown.size() == failAt) return STATUS_INSUFFICIENT_RESOURCES;
    thrown.push_back({context, static_cast<FakeTagCollection*>(tags)->Tags(), {hash.begin(), hash.end()}});
    return STATUS_SUCCESS;
  }
};

// One classifier per test: the instance is process-wide, so each test releases it at the end.
struct ClassifierFixture : ::testing::Test {
  FileClassifier* classifier = nullptr;
  RecordingSink sink;
  int context = 0;
  void SetUp() override {
    Classification::SetClassifierBus(&sink);
    Classification::SetTagSetFactory(&MakeFakeTagSet);
    g_tagSetsMade = 0;
    IComponent* out = nullptr;
    ASSERT_EQ(FileClassifier::CreateInstance(&context, &out), STATUS_SUCCESS);
    Classification::SetClassifierBus(nullptr);
    classifier = ActivatableClass<FileClassifier, kActivationSingleton>::CurrentSingleton();
    ASSERT_EQ(static_cast<void*>(classifier->AsComponent()), static_cast<void*>(out));
  }
  void TearDown() override {
    Classification::SetTagSetFactory(nullptr);
    EXPECT_EQ(classifier->AsComponent()->Release(), 0u);
  }
  NTSTATUS Deliver(std::uint32_t type) {
    sink.nextType = type;
    auto* fake = reinterpret_cast<IEvent*>(&sink);  // only handed back to the bus
    return static_cast<IEventReceiver*>(classifier)->ProcessEvent(nullptr, fake, 0);
  }
};

using FileClassifierTest = ClassifierFixture;

TEST(ClassifierBlobValidation, Table) {
  struct Case {
    std::string name;
    std::function<void(Builder&, std::uint64_t&)> mutate;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {"valid", [](Builder&, std::uint64_t&) {}, STATUS_SUCCESS},
      {"under 16 bytes", [](Builder&, std::uint64_t& length) { length = 15; }, STATUS_QV_CONFIG_TOO_SMALL},
      {"version 2", [](Builder& b, std::uint64_t&) { b.Put32(0, 2); }, STATUS_QV_CONFIG_BAD_VERSION},
      {"no entries", [](Builder& b, std::uint64_t&) { b.Put32(4, 0); }, STATUS_SUCCESS},
      {"null entry array", [](Builder& b, std::uint64_t&) { b.Put64(8, 0); }, STATUS_INVALID_PARAMETER},
      {"entry array outside the blob", [](Builder& b, std::uint64_t&) { b.Put64(8, b.Address(0) - 64); },
       STATUS_INVALID_PARAMETER},
      {"entry count overruns the blob", [](Builder& b, std::uint64_t&) { b.Put32(4, 0x10000000); },
       STATUS_INVALID_PARAMETER},
      {"zero hash length", [](Builder& b, std::uint64_t&) { b.Put16(Builder::EntryAt(1) + 10, 0); },
       STATUS_INVALID_PARAMETER},
      {"null hash", [](Builder& b, std::uint64_t&) { b.Put64(Builder::EntryAt(1) + 12, 0); }, STATUS_INVALID_PARAMETER},
      {"hash runs past the blob", [](Builder&, std::uint64_t& length) { length -= 1; }, STATUS_INVALID_PARAMETER},
      {"tag items outside the blob", [](Builder& b, std::uint64_t&) { b.Put64(Builder::EntryAt(0) + 2, 8); },
       STATUS_INVALID_PARAMETER},
      {"tag count overruns the blob", [](Builder& b, std::uint64_t&) { b.Put16(Builder::EntryAt(0), 0xFFFF); },
       STATUS_INVALID_PARAMETER},
      {"tag value outside the blob",
       [](Builder& b, std::uint64_t&) {
         const std::uint64_t items = b.Get64(Builder::EntryAt(0) + 2) - b.Address(0);
         b.Put64(items + 4, b.Address(0) + 100000);
       },
       STATUS_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    Builder b({{{1, 2}, Hash(0xAA)}, {{3}, Hash(0xBB)}});
    std::uint64_t length = b.Length();
    c.mutate(b, length);
    EXPECT_EQ(Classification::ClassifierBlob::Validate(b.Data(), length), c.expected) << c.name;
  }
  EXPECT_EQ(Classification::ClassifierBlob::Validate(nullptr, 100), STATUS_QV_CONFIG_TOO_SMALL);
}

TEST_F(FileClassifierTest, ConfigurationLoadedThrowsOneEventPerEntryInOrder) {
  Builder b({{{1, 2}, Hash(0xAA)}, {{}, Hash(0xBB)}, {{0x1234567890ULL}, Hash(0xCC)}});
  ASSERT_EQ(classifier->SetConfiguration(b.Data(), b.Length()), STATUS_SUCCESS);
  EXPECT_EQ(Deliver(0x108000AA), STATUS_SUCCESS);
  ASSERT_EQ(sink.thrown.size(), 3u);
  EXPECT_EQ(sink.thrown[0].tags, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(sink.thrown[0].hash, Hash(0xAA));
  EXPECT_TRUE(sink.thrown[1].tags.empty());
  EXPECT_EQ(sink.thrown[2].tags, (std::vector<std::uint64_t>{0x1234567890ULL}));
  EXPECT_EQ(sink.thrown[2].hash, Hash(0xCC));
  EXPECT_EQ(sink.thrown[0].context, &context);
  EXPECT_EQ(g_tagSetsMade, 3);
}

TEST_F(FileClassifierTest, OtherEventsAndItsOwnTagEventsAreIgnored) {
  Builder b({{{1}, Hash(0xAA)}});
  ASSERT_EQ(classifier->SetConfiguration(b.Data(), b.Length()), STATUS_SUCCESS);
  for (std::uint32_t type : {Classification::kAddModuleTagsEventId, 0x11000237u, 0x10800126u, 0u}) {
    EXPECT_EQ(Deliver(type), STATUS_SUCCESS);
  }
  EXPECT_TRUE(sink.thrown.empty());
}

TEST_F(FileClassifierTest, FirstFailureStopsTheWalkAndEarlierEventsStay) {
  Builder b({{{1}, Hash(1)}, {{2}, Hash(2)}, {{3}, Hash(3)}});
  ASSERT_EQ(classifier->SetConfiguration(b.Data(), b.Length()), STATUS_SUCCESS);
  sink.failAt = 1;
  EXPECT_EQ(Deliver(0x100000AA), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(sink.thrown.size(), 1u);

  // A tag item that is not a u64 fails its entry with the tag set's status.
  sink.thrown.clear();
  Builder bad({{{1}, Hash(1)}, {{2}, Hash(2), 3, 4}});
  ASSERT_EQ(classifier->SetConfiguration(bad.Data(), bad.Length()), STATUS_SUCCESS);
  EXPECT_EQ(Deliver(0x100000AA), STATUS_QV_BAD_TAG_VALUE);
  EXPECT_EQ(sink.thrown.size(), 1u);
}

TEST_F(FileClassifierTest, FailedConfigurationDropsTheHeldOne) {
  Builder good({{{1}, Hash(1)}});
  ASSERT_EQ(classifier->SetConfiguration(good.Data(), good.Length()), STATUS_SUCCESS);
  Builder wrongVersion({{{1}, Hash(1)}}, 4);
  EXPECT_EQ(classifier->SetConfiguration(wrongVersion.Data(), wrongVersion.Length()), STATUS_QV_CONFIG_BAD_VERSION);
  EXPECT_EQ(Deliver(0x108000AA), STATUS_SUCCESS);
  EXPECT_TRUE(sink.thrown.empty());
}

TEST_F(FileClassifierTest, WithoutASinkNothingIsReportedAsDone) {
  Builder b({{{1}, Hash(1)}});
  ASSERT_EQ(classifier->SetConfiguration(b.Data(), b.Length()), STATUS_SUCCESS);
  classifier->SetBus(nullptr);
  EXPECT_EQ(classifier->ProcessConfiguration(), STATUS_NOT_IMPLEMENTED);
}

TEST_F(FileClassifierTest, IsOneInstanceWithItsInterfaces) {
  IComponent* second = nullptr;
  ASSERT_EQ(FileClassifier::CreateInstance(nullptr, &second), STATUS_SUCCESS);
  EXPECT_EQ(second, classifier->AsComponent());
  EXPECT_EQ(classifier->GetConfigurationContext(), &context);  // the first creation's context stays
  EXPECT_EQ(second->Release(), 1u);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(second->QueryInterface(20000, &out), STATUS_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  for (std::uint32_t iid : {1000u, 1001u, 1004u, 1011u}) {
    EXPECT_EQ(second->QueryInterface(iid, &out), STATUS_SUCCESS) << iid;
    EXPECT_EQ(static_cast<IComponent*>(out)->Release(), 1u);
  }
}

}  // namespace
