// The digesters and the plain-file chunked reader, over real files in a temporary folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "Source/Actors/LFO/Digests/ChunkedFileReader.h"
#include "Source/Actors/LFO/Protocol/LFOPutMessages.h"
#include "Source/Actors/LFO/Upload/LFOUploadFile.h"
#include "Tests/Support/FuseServer.h"
#include "Tests/Support/HangBound.h"
#include "Tests/Support/ProcessManualClock.h"

namespace {

using namespace LFO;

Bytes Text(const char* text) { return Bytes(text, text + std::strlen(text)); }

std::vector<Bytes> Drain(ChunkIterator& chunks) {
  std::vector<Bytes> out;
  for (;;) {
    auto chunk = chunks.next();
    EXPECT_TRUE(chunk.has_value());
    if (!chunk || !*chunk) return out;
    out.push_back(std::move(**chunk));
  }
}

TEST(Digesters, GiveTheSameDigestHoweverThePayloadIsCut) {
  EXPECT_EQ(make(LFOChecksumType::crc32)->update(Text("abc")).finalize(), (Bytes{0xC2, 0x41, 0x24, 0x35}));
  auto split = make(LFOChecksumType::crc32);
  split->update(Text("a")).update(Text("bc"));
  EXPECT_EQ(split->finalize(), (Bytes{0xC2, 0x41, 0x24, 0x35}));

  const Bytes emptySha = make(LFOChecksumType::sha256)->finalize();
  ASSERT_EQ(emptySha.size(), 32u);
  EXPECT_EQ(Data::hexString(emptySha), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  EXPECT_EQ(make(LFOChecksumType::none)->update(Text("abc")).finalize(), Bytes{});
  for (auto type : {LFOChecksumType::none, LFOChecksumType::crc32, LFOChecksumType::sha256}) {
    EXPECT_EQ(make(type)->finalize().size(), DigestLength(type));
  }
}

class ChunkedFileReaderTest : public testing::Test {
 protected:
  std::string Write(const std::string& name, const Bytes& content) {
    const std::string path = dir_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return path;
  }
  std::filesystem::path dir_ = [] {
    char pattern[] = "/tmp/lfo-readerXXXXXX";
    return std::filesystem::path(mkdtemp(pattern));
  }();
  void TearDown() override { std::filesystem::remove_all(dir_); }
};

TEST_F(ChunkedFileReaderTest, ReadsTheFileInChunksOncePerSequence) {
  Bytes content(0x10001);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
  const auto reader = ChunkedFileReader::make(Write("big", content), 0x10000);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->count(), 0x10001);
  for (int pass = 0; pass < 2; ++pass) {
    const auto chunks = Drain(*reader->makeSequence());
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].size(), 0x10000u);
    EXPECT_EQ(chunks[1], Bytes{content.back()});
  }

  const auto empty = ChunkedFileReader::make(Write("empty", {}), 0x10000);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->count(), 0);
  EXPECT_TRUE(Drain(*empty->makeSequence()).empty());
}

TEST_F(ChunkedFileReaderTest, FollowsLinksForTheSizeAndKeepsThePathAsGiven) {
  const std::string target = Write("target", Bytes(10, 1));
  const std::string link = dir_ / "link";
  std::filesystem::create_symlink(target, link);
  const auto reader = ChunkedFileReader::make(link, 4);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->count(), 10);
  EXPECT_EQ(reader->path(), link);
  EXPECT_EQ(Drain(*reader->makeSequence()).size(), 3u);

  EXPECT_EQ(ChunkedFileReader::make(dir_ / "missing", 4), nullptr);
}

// Hashing a file for upload asks its stop probe before each chunk and ends at the first "stop",
// reading nothing more; a probe that never says stop changes nothing.
TEST_F(ChunkedFileReaderTest, AnUploadFilesHashEndsAtTheFirstStopItIsAsked) {
  Bytes content(10);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i);
  const auto file = ChunkedFileReader::open(Write("upload", content), 4);
  ASSERT_TRUE(file.has_value());
  const Bytes expected = SHA256Hasher().update(content).finalize();

  int asked = 0;
  const auto never = HashFile(**file, [&] { return ++asked, false; });
  ASSERT_TRUE(never.has_value());
  EXPECT_EQ(Bytes(never->hash.begin(), never->hash.end()), expected);
  EXPECT_EQ(asked, 3) << "once per chunk";
  const auto unprobed = HashFile(**file);
  ASSERT_TRUE(unprobed.has_value());
  EXPECT_EQ(Bytes(unprobed->hash.begin(), unprobed->hash.end()), expected);

  asked = 0;
  const auto stopped = HashFile(**file, [&] { return ++asked == 2; });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().error, ECANCELED);
  EXPECT_EQ(asked, 2) << "nothing asked or read after the stop";
}

TEST_F(ChunkedFileReaderTest, AFileGoneAfterItsSizeWasTakenIsAnErrorNotAnEmptyFile) {
  const std::string path = Write("gone", Bytes(10, 1));
  const auto reader = ChunkedFileReader::make(path, 4);
  ASSERT_NE(reader, nullptr);
  std::filesystem::remove(path);
  const auto chunk = reader->makeSequence()->next();
  ASSERT_FALSE(chunk.has_value());
  EXPECT_EQ(chunk.error().path, path);
  EXPECT_EQ(chunk.error().error, ENOENT);

  // A directory opens but cannot be read: the read's error ends the sequence.
  const auto directory = ChunkedFileReader::make(dir_, 4);
  ASSERT_NE(directory, nullptr);
  const auto read = directory->makeSequence()->next();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().error, EISDIR);
}

// The upload's reader: one descriptor of a regular file, read from the start by every sequence, so a
// name swapped after the opening changes nothing; what is no regular file is refused without blocking.
TEST_F(ChunkedFileReaderTest, AnOpenedReaderReadsTheFileItOpenedAndRefusesWhatIsNoRegularFile) {
  const std::string path = Write("opened", Bytes(6, 1));
  const auto reader = ChunkedFileReader::open(path, 4);
  ASSERT_TRUE(reader.has_value()) << reader.error();
  EXPECT_EQ((*reader)->count(), 6);
  std::filesystem::rename(Write("swapped", Bytes(9, 2)), path);
  for (int pass = 0; pass < 2; ++pass) {
    const auto chunks = Drain(*(*reader)->makeSequence());
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0], Bytes(4, 1));
    EXPECT_EQ(chunks[1], Bytes(2, 1));
  }
  EXPECT_EQ((*reader)->sizeNow(), 6);

  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ChunkedFileReader::open(fifo, 4).error(), "Not a regular file") << "and no wait for a writer";
  EXPECT_EQ(ChunkedFileReader::open(dir_, 4).error(), "Not a regular file");
  EXPECT_EQ(ChunkedFileReader::open(dir_ / "missing", 4).error(), "Open failed: No such file or directory");
}

// The upload's reader takes a path that the cloud named, often through a local user's folders (uid 65534
// here): it opens no link at the name, not even one to a regular file (one put there after the name was
// checked would send the file it leads to), and no link of the user's higher up; a link in a folder that
// only root can change is followed.
TEST_F(ChunkedFileReaderTest, AnOpenedReaderFollowsNoLinkAtItsNameAndNoUsersLinkOnItsPath) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  const std::string system = dir_ / "system";
  std::filesystem::create_directories(system);
  ASSERT_EQ(::chmod(system.c_str(), 0700), 0);
  const std::string secret = Write("system/secret", Bytes(6, 1));
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const std::string user = dir_ / "user";
  std::filesystem::create_directories(user);
  ASSERT_EQ(::chown(user.c_str(), 65534, 65534), 0);
  for (const auto& link : {user + "/tools", user + "/peek"}) {
    std::filesystem::create_symlink(link.ends_with("tools") ? system : secret, link);
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  }
  std::filesystem::create_symlink(secret, dir_ / "link");
  std::filesystem::create_symlink(system, dir_ / "alias");
  const std::string refused = "Open failed: Too many levels of symbolic links";
  struct Case {
    std::string path;
    std::string error;  // empty: opened
  };
  const Case cases[] = {
      {dir_ / "link", refused},
      {user + "/peek", refused},
      {user + "/tools/secret", refused},
      {dir_ / "alias/secret", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto opened = ChunkedFileReader::open(c.path, 4);
    if (c.error.empty()) {
      ASSERT_TRUE(opened.has_value()) << opened.error();
      EXPECT_EQ((*opened)->count(), 6);
    } else {
      ASSERT_FALSE(opened.has_value()) << "opened " << (*opened)->count() << " bytes through the link";
      EXPECT_EQ(opened.error(), c.error);
    }
  }
}

// A terminal named for an upload is refused without becoming the daemon's controlling terminal, which
// a session leader with none would otherwise take on opening it (and then be sent the terminal's hangups).
TEST_F(ChunkedFileReaderTest, ATerminalNamedForAnUploadIsNotTakenAsTheControllingTerminal) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setsid() < 0) ::_exit(2);
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) ::_exit(2);
    const char* terminal = ::ptsname(master);
    if (terminal == nullptr) ::_exit(2);
    const auto refused = ChunkedFileReader::open(terminal, 4);
    if (refused.has_value() || refused.error() != "Not a regular file") ::_exit(3);
    const int controlling = ::open("/dev/tty", O_RDONLY | O_NOCTTY);
    ::_exit(controlling >= 0 ? 4 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 2) << "no terminal could be made";
  EXPECT_NE(WEXITSTATUS(status), 3) << "the terminal was not refused";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the terminal became the controlling terminal";
}

// A file system that stopped answering under the upload's file: a FUSE server that holds every read (the
// hash's first chunk waits), and one that answers nothing at all (the walk to the file waits). Each wait
// ends at the bound, counted on the clock, as a file that cannot be read.
using ChunkedFileReaderConcurrency = ChunkedFileReaderTest;
TEST_F(ChunkedFileReaderConcurrency, AReadOrOpenOnAStalledFileSystemEndsAtTheBound) {
  Platform::ManualClock& clock = Testing::ProcessManualClock();
  Platform::ScopedCurrentClock useClock(clock);
  const auto endsAtTheBound = [&clock](auto& done) {
    const std::uint64_t waitMs = std::chrono::milliseconds(TestSupport::kHangBound).count();
    if (!clock.WaitForDeadlineFor(clock.ContinuousTicks() + ChunkedFileReader::kReadBound, waitMs)) return false;
    clock.Advance(ChunkedFileReader::kReadBound);
    return done.wait_for(TestSupport::kHangBound) == std::future_status::ready;
  };
  const std::string held = dir_ / "held";
  const std::string silent = dir_ / "silent";
  std::filesystem::create_directories(held);
  std::filesystem::create_directories(silent);
  // Made before the file systems, so they go first and free whatever still waits on them.
  std::future<std::expected<SHA256Hash, ChunkReadError>> hashed;
  std::future<std::expected<std::shared_ptr<ChunkedFileReader>, std::string>> opened;

  TestSupport::FuseServer fuse(held, TestSupport::FuseServer::kAllButReads, {{"stalled", "never read"}});
  ASSERT_TRUE(fuse.Mounted());
  const auto file = ChunkedFileReader::open(fuse / "stalled", 4);
  ASSERT_TRUE(file.has_value()) << file.error();
  hashed = std::async(std::launch::async, [&file] { return HashFile(**file); });
  ASSERT_TRUE(fuse.WaitForHeldReads(1));
  ASSERT_TRUE(endsAtTheBound(hashed)) << "the hash waits on the read";
  const auto hash = hashed.get();
  ASSERT_FALSE(hash.has_value());
  EXPECT_EQ(hash.error().error, ETIMEDOUT);

  TestSupport::FuseServer mount(silent, TestSupport::FuseServer::kNothing);
  ASSERT_TRUE(mount.Mounted());
  opened = std::async(std::launch::async, [&mount] { return ChunkedFileReader::open(mount / "file", 4); });
  ASSERT_TRUE(endsAtTheBound(opened)) << "the open waits on the walk";
  const auto open = opened.get();
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error(), "Open failed: Connection timed out");
}

}  // namespace
