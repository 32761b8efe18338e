#include "Source/Core/Files/FileIo.h"
#include "Source/Core/Identifiers/FileHash.h"

#include "Tests/Source/Core/Files/TempDir.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace {

std::string Hex(const std::uint8_t* bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 0xF];
  }
  return s;
}

std::string OneShot(const EVP_MD* md, const std::string& data) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, md, nullptr);
  return Hex(digest, n);
}

struct Digests {
  std::uint8_t sha256[32] = {};
  std::uint8_t sha1[20] = {};
  std::uint8_t md5[16] = {};
  std::uint16_t lengths[3] = {};
  std::uint8_t* buffers[3] = {sha256, sha1, md5};
  std::uint16_t* slots[3] = {&lengths[0], &lengths[1], &lengths[2]};
};

class FileHashTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Utils::FileHash::Create(&hash_), STATUS_SUCCESS); }
  void TearDown() override { hash_->Release(); }

  NTSTATUS HashFile(const std::string& path, const std::uint8_t* selectors, Digests& d) {
    int fd = -1;
    NTSTATUS status = QvOpenFileAnsi(path.c_str(), QV_FILE_ACCESS_READ, 0, &fd);
    if (!NT_SUCCESS(status)) return status;
    status = hash_->CalculateFileHash(fd, selectors, d.buffers, d.slots);
    QvCloseFile(fd);
    return status;
  }

  TempDir dir_;
  Utils::FileHash* hash_ = nullptr;
};

TEST_F(FileHashTest, EmptyFileGivesTheDigestsOfTheEmptyMessage) {
  std::string path = dir_.Write("empty", "");
  const std::uint8_t selectors[3] = {1, 0, 1};
  Digests d;
  ASSERT_EQ(HashFile(path, selectors, d), STATUS_SUCCESS);
  EXPECT_EQ(Hex(d.sha256, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex(d.md5, 16), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(d.lengths[0], 32);
  EXPECT_EQ(d.lengths[1], 0);
  EXPECT_EQ(d.lengths[2], 16);
}

TEST_F(FileHashTest, SizesAroundTheReadSizeHashAsOneMessage) {
  for (std::size_t size : {std::size_t{1}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
                           std::size_t{131072}, std::size_t{200003}}) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
    std::string path = dir_.Write("data", data);
    const std::uint8_t selectors[3] = {1, 0, 1};
    Digests d;
    ASSERT_EQ(HashFile(path, selectors, d), STATUS_SUCCESS) << size;
    EXPECT_EQ(Hex(d.sha256, 32), OneShot(EVP_sha256(), data)) << size;
    EXPECT_EQ(Hex(d.md5, 16), OneShot(EVP_md5(), data)) << size;
  }
}

TEST_F(FileHashTest, ReadsFromTheCurrentPosition) {
  std::string path = dir_.Write("tail", "headerpayload");
  int fd = -1;
  ASSERT_EQ(QvOpenFileAnsi(path.c_str(), QV_FILE_ACCESS_READ, 0, &fd), STATUS_SUCCESS);
  ASSERT_EQ(QvSetFilePointer(fd, 6, QV_FILE_BEGIN), STATUS_SUCCESS);
  const std::uint8_t selectors[3] = {1, 0, 0};
  Digests d;
  ASSERT_EQ(hash_->CalculateFileHash(fd, selectors, d.buffers, d.slots), STATUS_SUCCESS);
  QvCloseFile(fd);
  EXPECT_EQ(Hex(d.sha256, 32), OneShot(EVP_sha256(), "payload"));
}

TEST_F(FileHashTest, SelectorErrors) {
  std::string path = dir_.Write("f", "x");
  Digests d;
  const std::uint8_t none[3] = {0, 0, 0};
  const std::uint8_t sha1[3] = {0, 1, 0};
  const std::uint8_t sha256[3] = {1, 0, 0};
  EXPECT_EQ(HashFile(path, none, d), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(HashFile(path, sha1, d), STATUS_INVALID_PARAMETER);

  std::uint8_t* noBuffers[3] = {nullptr, nullptr, nullptr};
  EXPECT_EQ(hash_->CalculateFileHash(-1, sha256, noBuffers, d.slots), STATUS_INVALID_PARAMETER_3);
  std::uint16_t* noSlots[3] = {nullptr, nullptr, nullptr};
  EXPECT_EQ(hash_->CalculateFileHash(-1, sha256, d.buffers, noSlots), STATUS_INVALID_PARAMETER_4);
  EXPECT_EQ(hash_->CalculateFileHash(-1, sha256, d.buffers, d.slots), STATUS_UNSUCCESSFUL);  // read fails
}

TEST_F(FileHashTest, ByPathOpensAndReportsOpenFailures) {
  std::string path = dir_.Write("named", "abc");
  std::u16string wide(path.begin(), path.end());
  UNICODE_STRING name{static_cast<std::uint16_t>(wide.size() * 2), static_cast<std::uint16_t>(wide.size() * 2),
                      wide.data()};
  const std::uint8_t selectors[3] = {1, 0, 0};
  Digests d;
  ASSERT_EQ(hash_->CalculateFileHashByPath(&name, selectors, d.buffers, d.slots), STATUS_SUCCESS);
  EXPECT_EQ(Hex(d.sha256, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  wide += u".missing";
  name = UNICODE_STRING{static_cast<std::uint16_t>(wide.size() * 2), static_cast<std::uint16_t>(wide.size() * 2),
                        wide.data()};
  EXPECT_EQ(hash_->CalculateFileHashByPath(&name, selectors, d.buffers, d.slots), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(FileHashTest, AnswersItsInterfaces) {
  void* out = nullptr;
  ASSERT_EQ(hash_->QueryInterface(Utils::IID_IFileHash, &out), STATUS_SUCCESS);
  EXPECT_EQ(out, static_cast<Utils::IFileHash*>(hash_));
  hash_->Release();
  ASSERT_EQ(hash_->QueryInterface(IID_IComponent, &out), STATUS_SUCCESS);
  hash_->Release();
  EXPECT_EQ(hash_->QueryInterface(7001, &out), STATUS_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
