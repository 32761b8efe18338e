// The whole-file digest: the digest of every byte of files of several sizes, the bound, giving up, and
// files their owner changes while they are read (the race made deterministic: the owner, a local user,
// acts the moment the digest's read of the first block returns).

#include "Source/Core/Files/WholeFileDigest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Tests/Source/Core/Files/TempDir.h"
#include "Tests/Support/FuseServer.h"
#include "Tests/Support/InotifyRace.h"

namespace {

constexpr int kUser = 65534;
constexpr std::uint64_t kLimit = 500000000;

std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

std::array<std::uint8_t, 32> Sha256(const std::string& bytes) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

class WholeFileDigestTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0); }

  // The digest of `path` opened read-only; its status.
  NTSTATUS Digest(const std::string& path, std::uint64_t limit = kLimit, const Files::GiveUp& giveUp = nullptr,
                  std::size_t headBytes = 0) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    const NTSTATUS status = Files::DigestWholeFile(fd, limit, giveUp, &digest_, headBytes);
    ::close(fd);
    return status;
  }

  TempDir dir_;
  Files::WholeFileDigest digest_;
};

TEST_F(WholeFileDigestTest, EveryByteOfTheFileIsDigested) {
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{10}, Files::kDigestBlockSize, 3 * Files::kDigestBlockSize + 17}) {
    SCOPED_TRACE(size);
    const std::string bytes = Pattern(size);
    const std::string path = dir_.Write("plain", bytes);
    digest_ = {};
    ASSERT_EQ(Digest(path), STATUS_SUCCESS);
    EXPECT_EQ(digest_.sha256, Sha256(bytes));
    EXPECT_EQ(digest_.state.size, size);
  }
}

// The head handed back is the first bytes hashed, as many as asked for (fewer only for a shorter file),
// also when it spans blocks.
TEST_F(WholeFileDigestTest, TheHeadIsTheFirstBytesHashed) {
  struct Case {
    std::size_t size;
    std::size_t headBytes;
  };
  const Case cases[] = {
      {0, 32},
      {10, 0},
      {10, 32},
      {32, 32},
      {70000, 0x4000},
      {3 * Files::kDigestBlockSize + 17, Files::kDigestBlockSize + 100},
      {Files::kDigestBlockSize + 5, 2 * Files::kDigestBlockSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, head of " << c.headBytes);
    const std::string bytes = Pattern(c.size);
    digest_ = {};
    ASSERT_EQ(Digest(dir_.Write("headed", bytes), kLimit, nullptr, c.headBytes), STATUS_SUCCESS);
    EXPECT_EQ(digest_.sha256, Sha256(bytes));
    const std::size_t expected = std::min(c.size, c.headBytes);
    EXPECT_EQ(digest_.head, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + expected));
  }
}

TEST_F(WholeFileDigestTest, AFileOverTheLimitIsTooLargeAndNotRead) {
  const std::string path = dir_.Write("hundred", Pattern(100));
  EXPECT_EQ(Digest(path, 100), STATUS_SUCCESS);
  EXPECT_EQ(Digest(path, 99), STATUS_FILE_TOO_LARGE);
  // Eight tebibytes that take no room: refused before a block is read, rather than read for hours (a
  // reading is given up here after two blocks).
  const std::string sparse = dir_ / "sparse";
  const int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{8} << 40), 0);
  ::close(fd);
  int asked = 0;
  EXPECT_EQ(Digest(sparse, kLimit, [&] { return ++asked > 2; }), STATUS_FILE_TOO_LARGE);
  EXPECT_EQ(asked, 0);
}

TEST_F(WholeFileDigestTest, AReadingGivenUpGivesNoDigest) {
  const std::string path = dir_.Write("three", Pattern(3 * Files::kDigestBlockSize));
  int asked = 0;
  EXPECT_EQ(Digest(path, kLimit, [&] { return ++asked == 2; }), STATUS_CANCELLED);
  EXPECT_EQ(asked, 2) << "asked before each block, and the reading ends at the first yes";
}

// The owner changes the file as soon as the first 64 KiB block has been read: each change leaves the
// bytes read no state the file ever had, so no digest is given.
TEST_F(WholeFileDigestTest, AFileChangedWhileItIsReadGetsNoDigest) {
  constexpr std::size_t kSize = 200000;
  struct Case {
    const char* what;
    std::uint64_t limit;
    std::function<void(const std::string& path)> change;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"truncated to the block read", kLimit,
       [](const std::string& path) { EXPECT_EQ(::truncate(path.c_str(), 65536), 0); }, STATUS_FILE_INVALID},
      {"grown", kLimit, [](const std::string& path) { EXPECT_EQ(::truncate(path.c_str(), 300000), 0); },
       STATUS_FILE_INVALID},
      {"grown past the limit", 250000, [](const std::string& path) { EXPECT_EQ(::truncate(path.c_str(), 300000), 0); },
       STATUS_FILE_TOO_LARGE},
      {"rewritten in place, same size", kLimit,
       [](const std::string& path) {
         const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         EXPECT_GE(fd, 0);
         EXPECT_EQ(::pwrite(fd, "changed", 7, 100000), 7);
         ::close(fd);
       },
       STATUS_FILE_INVALID},
  };
  TestSupport::PinnedToOneCpu pin;
  ASSERT_TRUE(pin.pinned());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_.Write("owned", Pattern(kSize));
    ASSERT_EQ(::chown(path.c_str(), kUser, kUser), 0);
    ASSERT_TRUE(TestSupport::Flushed(path));
    TestSupport::InotifyRacer racer(
        {.watched = path, .mask = IN_ACCESS, .action = [&] { c.change(path); }, .uid = kUser, .gid = kUser});
    ASSERT_TRUE(racer.Armed());
    digest_ = {};
    EXPECT_EQ(Digest(path, c.limit), c.status);
    EXPECT_TRUE(racer.Fired());
    EXPECT_EQ(digest_.sha256, (std::array<std::uint8_t, 32>{})) << "no digest";
  }
  // A file whose size says less than it holds (a pseudo-file's size is 0) is not taken for empty.
  EXPECT_EQ(Digest("/proc/self/status"), STATUS_FILE_INVALID);
}

// A file system may say a file holds more bytes than its reads serve, its size and times the same before
// and after (a FUSE server's file whose reads end early): the reading stops short of the size, and the
// bytes read are not taken for the whole file. The same file served whole is digested.
TEST_F(WholeFileDigestTest, AFileThatServesFewerBytesThanItsSizeGetsNoDigest) {
  constexpr std::size_t kServed = 100000;
  const std::string served = Pattern(kServed);
  const std::string mount = dir_ / "mnt";
  ASSERT_EQ(::mkdir(mount.c_str(), 0755), 0);
  TestSupport::FuseServer fuse(mount, TestSupport::FuseServer::kAll,
                               {{.name = "whole", .text = served, .reportedSize = kServed},
                                {.name = "short", .text = served, .reportedSize = 2 * kServed}});
  ASSERT_TRUE(fuse.Mounted());

  digest_ = {};
  ASSERT_EQ(Digest(fuse / "whole"), STATUS_SUCCESS);
  EXPECT_EQ(digest_.sha256, Sha256(served));
  EXPECT_EQ(digest_.state.size, kServed);

  digest_ = {};
  EXPECT_EQ(Digest(fuse / "short"), STATUS_FILE_INVALID);
  EXPECT_EQ(digest_.sha256, (std::array<std::uint8_t, 32>{})) << "no digest";
}

}  // namespace
