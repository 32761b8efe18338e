// The quarantined-file chunked reader over a real quarantine folder: the original bytes come back in
// chunks, its sequences share one position, and a damaged stored copy is an error, not a short file.

#include <gtest/gtest.h>

#include <filesystem>

#include "Source/Actors/LFO/Digests/ChunkedQuarantinedFileReader.h"
#include "Tests/Source/Core/Quarantine/QuarantineFixture.h"

namespace {

using namespace QuarantineTest;
using LFO::ChunkedQuarantinedFileReader;

class QuarantinedReaderTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    MountTestVolume();
  }
  std::string Stored(const std::string& name, const std::string& content) {
    const std::string path = MakeFile(name, content);
    List record{Quarantine(path, Sha256Of(content))};
    EXPECT_NE(record.head, nullptr);
    return path;
  }
  static LFO::SHA256Hash Sha(const Hash& hash) {
    LFO::SHA256Hash sha;
    std::copy(hash.begin(), hash.end(), sha.hash.begin());
    return sha;
  }
};

std::string Text(LFO::ChunkIterator& chunks, std::size_t* count = nullptr) {
  std::string text;
  for (;;) {
    auto chunk = chunks.next();
    EXPECT_TRUE(chunk.has_value());
    if (!chunk || !*chunk) return text;
    if (count != nullptr) ++*count;
    text.append((*chunk)->begin(), (*chunk)->end());
  }
}

TEST_F(QuarantinedReaderTest, TwoSequencesOfOneReaderTogetherGiveTheFileOnce) {
  std::string content(70000, 'q');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  const std::string path = Stored("kept.bin", content);

  const auto reader = ChunkedQuarantinedFileReader::make(Sha(Sha256Of(content)), path, 0x10000);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->count(), 70000);
  auto first = reader->makeSequence();
  auto head = first->next();
  ASSERT_TRUE(head.has_value() && head->has_value());
  EXPECT_EQ((*head)->size(), 0x10000u);
  std::size_t chunks = 0;
  EXPECT_EQ(Text(*reader->makeSequence(), &chunks), content.substr(0x10000)) << "the second goes on";
  EXPECT_EQ(chunks, 1u);

  EXPECT_NE(ChunkedQuarantinedFileReader::make(std::nullopt, path, 16), nullptr) << "any hash of that path";
  EXPECT_EQ(ChunkedQuarantinedFileReader::make(Sha(HashOf(8)), path, 16), nullptr);
  EXPECT_EQ(ChunkedQuarantinedFileReader::make(Sha(Sha256Of(content)), path + ".other", 16), nullptr);
}

TEST_F(QuarantinedReaderTest, AStoredCopyCutShortEndsTheSequenceWithAnError) {
  const std::string content(5000, 'x');
  const std::string path = Stored("cut.bin", content);
  const auto reader = ChunkedQuarantinedFileReader::make(Sha(Sha256Of(content)), path, 1024);
  ASSERT_NE(reader, nullptr);
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    if (entry.path().extension() != ".qvq") std::filesystem::resize_file(entry.path(), 12 + 100);
  }
  auto chunks = reader->makeSequence();
  for (;;) {
    auto chunk = chunks->next();
    if (!chunk) {
      EXPECT_EQ(chunk.error().error, EIO);
      return;
    }
    ASSERT_TRUE(chunk->has_value()) << "ended as if the file held only what is left of its copy";
  }
}

}  // namespace
