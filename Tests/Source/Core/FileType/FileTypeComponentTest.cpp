#include "Source/Core/FileType/FileType.h"

#include <gtest/gtest.h>

#include <random>

#include "Source/Core/FileType/FileTypeScan.h"
#include "Tests/Source/Core/FileType/FileTypeSamples.h"

namespace {

using namespace FileTypeSamples;
using Utils::FileFormatType;

Utils::IFileType* Create() {
  IComponent* component = nullptr;
  EXPECT_EQ(Utils::FileType::CreateInstance(nullptr, &component), STATUS_SUCCESS);
  void* type = nullptr;
  EXPECT_EQ(component->QueryInterface(Utils::IFileType::kInterfaceId, &type), STATUS_SUCCESS);
  component->Release();
  return static_cast<Utils::IFileType*>(type);
}

void Release(Utils::IFileType* type) { type->Release(); }

TEST(FileTypeComponent, AnswersItsInterfacesOnlyAndIsNewEachTime) {
  Utils::IFileType* type = Create();
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->GetRefCountUnsafe(), 1u);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(type->QueryInterface(1004, &out), STATUS_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(type->QueryInterface(1000, &out), STATUS_SUCCESS);
  static_cast<IComponent*>(out)->Release();
  Utils::IFileType* other = Create();
  EXPECT_NE(other, type);
  EXPECT_EQ(type->GetMaximumFastScanOffset(), 0u);
  Release(other);
  Release(type);
}

TEST(FileTypeComponent, FileWrittenEventTable) {
  Utils::IFileType* type = Create();
  const struct {
    FileFormatType format;
    std::uint32_t eventId;
    std::uint8_t hash, others;
  } rows[] = {
      {FileFormatType::Unknown, 0x10800472, 0, 0}, {FileFormatType::Pe, 0x11000237, 1, 1},
      {FileFormatType::Pdf, 0x108001E6, 0, 0},     {FileFormatType::Zip, 0x108001E9, 0, 0},
      {FileFormatType::Jar, 0x110001EA, 1, 0},     {FileFormatType::Ooxml, 0x108001EB, 0, 0},
      {FileFormatType::Cab, 0x10800304, 0, 0},     {FileFormatType::MachO64, 0x11800347, 1, 0},
      {FileFormatType::MachO32, 0x11800347, 1, 0}, {FileFormatType::MachOFat, 0x11800347, 1, 0},
      {FileFormatType::Tar, 0x10800348, 0, 0},     {FileFormatType::BZip2, 0x1080034A, 0, 0},
      {FileFormatType::Script, 0x11000278, 1, 0},
  };
  for (const auto& row : rows) {
    std::uint8_t hash = 9, f2 = 9, f3 = 9, f4 = 9;
    EXPECT_EQ(type->ConvertFileTypeToFileWrittenEventId(row.format, &hash, &f2, &f3, &f4), row.eventId);
    EXPECT_EQ(hash, row.hash);
    EXPECT_EQ(f2, row.others);
    EXPECT_EQ(f3, row.others);
    EXPECT_EQ(f4, row.others);
  }
  std::uint8_t hash = 9, f3 = 9;
  EXPECT_EQ(type->ConvertFileTypeToFileWrittenEventId(static_cast<FileFormatType>(19), &hash, nullptr, &f3, nullptr),
            0u);
  EXPECT_EQ(hash, 0);
  EXPECT_EQ(f3, 0);
  Release(type);
}

// A recognised format's own magic must match at the start of the buffer it was found in.
void ExpectConsistent(const Bytes& b, const char* what) {
  std::uint16_t kind = 0;
  const auto length = static_cast<std::uint32_t>(b.size());
  const FileFormatType format = Utils::FileTypeScan::DeepScanForFileType(b.data(), length, 0, &kind);
  ASSERT_LT(static_cast<std::uint32_t>(format), Utils::kFileFormatCount) << what;
  if (format == FileFormatType::Unknown) return;
  FileFormatType magicOf = format;
  if (format == FileFormatType::Jar || format == FileFormatType::Ooxml) magicOf = FileFormatType::Zip;
  EXPECT_TRUE(Utils::FileTypeScan::FastScanForFileType(magicOf, b.data(), length, 0)) << what;
  const bool machO =
      format == FileFormatType::MachO64 || format == FileFormatType::MachO32 || format == FileFormatType::MachOFat;
  if (!machO) {
    EXPECT_EQ(kind, 0) << what;
  }
  EXPECT_LE(kind, 7) << what;
}

std::vector<Bytes> Samples() {
  Bytes tar(512, 0);
  tar[257] = 'u', tar[258] = 's', tar[259] = 't', tar[260] = 'a', tar[261] = 'r';
  return {Pe{}.Build(),
          Pe{true}.Build(),
          Zip({{"META-INF/MANIFEST.MF", {0xFE, 0xCA, 0, 0}, 3}, {"x", {}, 2}}),
          Zip({{"a", {}, 1}, {"b", {}, 1}, {"[Content_Types].xml", {}, 4}}),
          MachO(true, 6),
          Fat(3, MachO(false, 8)),
          tar};
}

// Every prefix of every sample, each in a buffer of exactly its size so that ASan sees any overread.
TEST(FileTypeRobustness, EveryTruncationStaysInBounds) {
  for (const Bytes& sample : Samples()) {
    for (std::size_t n = 0; n <= sample.size(); ++n) {
      const Bytes cut(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(n));
      ExpectConsistent(cut, "truncated");
    }
  }
}

TEST(FileTypeRobustness, RandomMutationsStayInBounds) {
  std::mt19937 random(12345);
  for (const Bytes& sample : Samples()) {
    for (int round = 0; round < 400; ++round) {
      Bytes b = sample;
      const int flips = 1 + static_cast<int>(random() % 8);
      for (int i = 0; i < flips; ++i) {
        const std::size_t at = random() % b.size();
        // Favour values that make lengths and offsets extreme.
        const std::uint8_t choices[] = {0x00, 0xFF, 0x7F, 0x80, static_cast<std::uint8_t>(random())};
        b[at] = choices[random() % 5];
      }
      b.resize(random() % (b.size() + 1));
      ExpectConsistent(b, "mutated");
    }
  }
}

}  // namespace
