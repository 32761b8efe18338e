// The access objects over a real quarantine folder.

#include "Source/Engine/Quarantine/QVFQuarantine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Tests/Source/Core/Quarantine/QuarantineFixture.h"

namespace {

using namespace QuarantineTest;
namespace fs = std::filesystem;

std::vector<std::uint8_t> Bytes(const Hash& hash) { return {hash.begin(), hash.end()}; }

class QVFQuarantineTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    MountTestVolume();
  }
  // Quarantines a new file `name` holding `content`; its original path.
  std::string Stored(const std::string& name, const std::string& content) {
    const std::string path = MakeFile(name, content);
    List record{Quarantine(path, Sha256Of(content))};
    EXPECT_NE(record.head, nullptr);
    return path;
  }
  const std::shared_ptr<QVFQuarantine>& quarantine_ = QVFQuarantine::shared();
};

TEST_F(QVFQuarantineTest, FindsByHashAndPathIgnoringCaseOrByPathAlone) {
  const std::string path = Stored("Report.PDF", "pdf bytes");
  Stored("other", "other bytes");
  std::string upper = path;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const auto info = quarantine_->infoForSha256(Bytes(Sha256Of("pdf bytes")), upper);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->sha256(), Bytes(Sha256Of("pdf bytes")));
  EXPECT_EQ(info->size(), 9u);
  const auto byPath = quarantine_->infoForSha256(std::nullopt, path);
  ASSERT_NE(byPath, nullptr);
  EXPECT_TRUE(byPath->isEqual(info));
  EXPECT_EQ(byPath->hash(), info->hash());

  EXPECT_EQ(quarantine_->infoForSha256(Bytes(Sha256Of("other bytes")), path), nullptr);  // hash of another file
  EXPECT_EQ(quarantine_->infoForSha256(Bytes(HashOf(3)), path), nullptr);                // no such hash
  EXPECT_EQ(quarantine_->infoForSha256(std::nullopt, path + "x"), nullptr);              // no such path
  EXPECT_EQ(quarantine_->infoForSha256(std::vector<std::uint8_t>{}, path), nullptr);     // not a SHA-256
  EXPECT_EQ(quarantine_->dataForSha256(std::vector<std::uint8_t>(31, 1), path), nullptr);
  EXPECT_EQ(quarantine_->infoForSha256(std::nullopt, "\xff"), nullptr);  // not UTF-8
}

TEST_F(QVFQuarantineTest, InfosCompareByHashAndSize) {
  const auto a = QVFQuarantineInfo::initWithSha256({1, 2, 3}, 10);
  const auto same = QVFQuarantineInfo::initWithSha256({1, 2, 3}, 10);
  EXPECT_TRUE(a->isEqual(a));
  EXPECT_TRUE(a->isEqual(same));
  EXPECT_EQ(a->hash(), same->hash());
  EXPECT_FALSE(a->isEqual(QVFQuarantineInfo::initWithSha256({1, 2, 3}, 11)));
  EXPECT_FALSE(a->isEqual(QVFQuarantineInfo::initWithSha256({1, 2, 4}, 10)));
  EXPECT_FALSE(a->isEqual(nullptr));
}

TEST_F(QVFQuarantineTest, ChunksGiveBackTheOriginalBytesAndEndWithNothing) {
  std::mt19937 random(5);
  std::string content(150000, '\0');
  for (char& c : content) c = static_cast<char>(random());
  const std::string path = Stored("big", content);
  struct Case {
    std::uint32_t chunk;
    std::size_t chunks;
  };
  for (const Case c : {Case{0x10000, 3}, Case{150000, 1}, Case{1000000, 1}, Case{7, 21429}}) {
    SCOPED_TRACE(c.chunk);
    const auto data = quarantine_->dataForSha256(Bytes(Sha256Of(content)), path);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->size(), content.size());
    std::string back;
    std::size_t chunks = 0;
    while (auto chunk = data->decodeNext(c.chunk)) {
      EXPECT_LE(chunk->size(), c.chunk);
      back.append(chunk->begin(), chunk->end());
      ++chunks;
    }
    EXPECT_EQ(chunks, c.chunks);
    EXPECT_EQ(back, content);
    EXPECT_EQ(data->totalBytesRead(), content.size());
    EXPECT_EQ(data->decodeNext(c.chunk), std::nullopt);
  }
}

TEST_F(QVFQuarantineTest, AnEmptyFileEndsAtOnce) {
  const std::string path = Stored("empty", "");
  const auto data = quarantine_->dataForSha256(std::nullopt, path);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->size(), 0u);
  EXPECT_EQ(data->decodeNext(100), std::nullopt);
  std::uint8_t buffer[4];
  EXPECT_EQ(data->decodeNext(std::span<std::uint8_t>(buffer)), 0u);
}

TEST_F(QVFQuarantineTest, ADamagedCopyFailsWithoutLosingItsPlace) {
  const std::string content(1000, 'd');
  const std::string path = Stored("damaged", content);
  const auto data = quarantine_->dataForSha256(Bytes(Sha256Of(content)), path);
  ASSERT_NE(data, nullptr);
  ASSERT_TRUE(data->decodeNext(400).has_value());
  const std::string dataFile = folder_ + [&] {
    for (const auto& name : FolderNames()) {
      if (name.size() == 84) return name;
    }
    return std::string();
  }();
  fs::resize_file(dataFile, 12 + 600);  // 200 bytes lost at the end
  EXPECT_EQ(data->decodeNext(400), std::nullopt);
  EXPECT_EQ(data->totalBytesRead(), 400u);
  std::uint8_t buffer[400];
  EXPECT_EQ(data->decodeNext(std::span<std::uint8_t>(buffer)), std::unexpected(QVFQuarantineData::Error::readShort));
  // Smaller steps still read what is there, from where they stopped.
  const auto next = data->decodeNext(200);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(std::string(next->begin(), next->end()), std::string(200, 'd'));
  EXPECT_EQ(data->totalBytesRead(), 600u);
}

}  // namespace
