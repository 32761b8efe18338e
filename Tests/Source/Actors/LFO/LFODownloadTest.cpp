// The download's pure parts: the answer the cloud sees for each failure, the framing decided from an
// answer's header, the decoding of a server's error text, the target names taken, and the target file
// itself (temporary, commit, removal, and the temporaries of killed downloads).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "Source/Actors/LFO/Download/DownloadAnswerFrame.h"
#include "Source/Actors/LFO/Download/DownloadTarget.h"
#include "Source/Actors/LFO/Download/LFODownloadTaskError.h"
#include "Source/Actors/LFO/Protocol/LFOGetMessages.h"
#include "Source/Actors/LFO/Protocol/LFOMessageParsers.h"
#include "Tests/Source/Core/Files/TempDir.h"

namespace {

using namespace LFO;
using Communications::CloudProtoMagic;
using Communications::NtStatus;
using Case = LFODownloadTaskError::Case;
namespace fs = std::filesystem;

TEST(LFODownloadTaskResultTest, EachFailureGivesItsStatusTextAndCloudCode) {
  struct Row {
    const char* name;
    std::optional<LFODownloadError> error;
    LFODownloadTaskResult expected;
  } rows[] = {
      {"none", std::nullopt, {NtStatus::success, "", 0}},
      {"server failure",
       LFODownloadTaskError::lfoGetFailure(7, "no such file"),
       {NtStatus::cloudError, "no such file", 7}},
      {"other message",
       LFODownloadTaskError::unexpectedResponse(CloudProtoMagic::lfoPutConnectReplyOK, "reply"),
       {NtStatus::unsuccessful, "Unexpected response, magic 0x3E02", 0}},
      {"encrypted digest",
       LFODownloadTaskError::of(Case::encryptedHashDoesNotMatch),
       {NtStatus::unmatchedHash, "encryptedHashDoesNotMatch", 0}},
      {"plaintext digest",
       LFODownloadTaskError::of(Case::plaintextHashDoesNotMatch),
       {NtStatus::unmatchedHash, "plaintextHashDoesNotMatch", 0}},
      {"offset",
       LFODownloadTaskError::unexpectedNonzeroOffset(5),
       {NtStatus::unsuccessful, "unexpectedNonzeroOffset(offset: 5)", 0}},
      {"end of stream", LFODownloadTaskError::of(Case::unexpectedEOF), {NtStatus::unsuccessful, "unexpectedEOF", 0}},
      {"time-out",
       LFODownloadError(Platform::Tls::TimedOutError()),
       {NtStatus::unsuccessful, Platform::Tls::Describe(Platform::Tls::TimedOutError()), 0}},
      {"file",
       LFODownloadError(DownloadFileError{DownloadFileError::Case::write, ENOSPC, "Qv_1.pkg"}),
       {NtStatus::unsuccessful, "failedToWriteFile(Qv_1.pkg, No space left on device)", 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(LFODownloadTaskResult::init(row.error), row.expected);
  }
  EXPECT_EQ(static_cast<std::uint32_t>(NtStatus::cloudError), 0xE0020006u);
  EXPECT_EQ(static_cast<std::uint32_t>(NtStatus::unmatchedHash), 0xE0020007u);
  EXPECT_EQ(static_cast<std::uint32_t>(NtStatus::unsuccessful), 0xC0000001u);
}

TEST(DownloadAnswerFrameTest, TheHeaderDecidesWhatIsReadNextBeforeAnyOfIt) {
  RegisterLFOMessageParsers();
  const std::uint32_t getOkCap = LFOGetOK::kFixedSize + kMaxGetData;
  const std::uint32_t failureCap = LFOGetFailure::kFixedSize + kMaxNameBytes;
  struct Row {
    const char* name;
    std::uint16_t magic;
    std::uint32_t size;
    std::optional<Case> refused;
    DownloadAnswerFrame::Kind kind;
    std::uint32_t length;
  } rows[] = {
      {"size 0", 0x9F02, 0, Case::failedToParseMessageHeader, {}, 0},
      {"size 7", 0x9F03, 7, Case::failedToParseMessageHeader, {}, 0},
      {"get OK shorter than its offset", 0x9F02, 11, Case::failedToParseMessagePayload, {}, 0},
      {"empty file", 0x9F02, 12, std::nullopt, DownloadAnswerFrame::Kind::file, 0},
      {"largest file", 0x9F02, getOkCap, std::nullopt, DownloadAnswerFrame::Kind::file, kMaxGetData},
      {"file over the cap", 0x9F02, getOkCap + 1, Case::failedToParseMessagePayload, {}, 0},
      {"largest size field", 0x9F02, 0xFFFFFFFF, Case::failedToParseMessagePayload, {}, 0},
      {"failure", 0x9F03, 20, std::nullopt, DownloadAnswerFrame::Kind::message, 12},
      {"failure shorter than its fields", 0x9F03, 15, Case::failedToParseMessagePayload, {}, 0},
      {"longest failure", 0x9F03, failureCap, std::nullopt, DownloadAnswerFrame::Kind::message, failureCap - 8},
      {"failure over the cap", 0x9F03, failureCap + 1, Case::failedToParseMessagePayload, {}, 0},
      {"a put answer", 0x3E02, 8, std::nullopt, DownloadAnswerFrame::Kind::message, 0},
      {"unknown magic", 0x1234, 8, Case::failedToParseMessagePayload, {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::uint8_t header[8];
    Communications::CloudProtoCommon{static_cast<CloudProtoMagic>(row.magic), 1, row.size}.Write(header);
    const auto frame = FrameDownloadAnswer(header);
    if (row.refused) {
      ASSERT_FALSE(frame.has_value());
      EXPECT_EQ(frame.error().kind, *row.refused);
    } else {
      ASSERT_TRUE(frame.has_value()) << Describe(frame.error());
      EXPECT_EQ(frame->kind, row.kind);
      EXPECT_EQ(frame->length, row.length);
    }
  }
  EXPECT_FALSE(FrameDownloadAnswer(std::span<const std::uint8_t>()).has_value());
}

TEST(DownloadTextTest, IllFormedBytesOfAServersTextAreReplaced) {
  const std::string kBad = "\xEF\xBF\xBD";
  struct Row {
    std::string in;
    std::string out;
  } rows[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + kBad + "b"},
      {"\xC0\xAF", kBad + kBad},                        // overlong "/"
      {"\xED\xA0\x80", kBad + kBad + kBad},             // a surrogate
      {"\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},  // above U+10FFFF
      {"end \xF0\x9F", "end " + kBad + kBad},           // cut short
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const Row& row : rows) EXPECT_EQ(DecodeUtf8Lossy(row.in), row.out) << row.in;
}

TEST(DownloadTargetTest, OnlyOnePlainComponentIsATargetName) {
  for (const std::string& good :
       std::vector<std::string>{"Qv_42.pkgenc", "a", "..a", "a..", ".hidden", std::string(255, 'n')}) {
    EXPECT_TRUE(IsPlainFileName(good)) << good;
  }
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../x", "a/b", "/abs", "a/",
                                                         std::string("a\0b", 3), std::string(256, 'n')}) {
    EXPECT_FALSE(IsPlainFileName(bad)) << bad;
  }
}

TEST(DownloadTargetTest, ANameShapedLikeATemporaryIsNoTargetName) {
  // A file downloaded under a temporary's name would be taken for one left by a killed download and
  // removed by the next download into the directory.
  TempDir dir;
  const std::string shaped = ".download-00112233445566ff.part";
  EXPECT_FALSE(IsPlainFileName(shaped));
  auto created = DownloadTarget::create(dir.path(), shaped);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind, DownloadFileError::Case::invalidName);
  EXPECT_TRUE(IsPlainFileName(".download-notours.part"));
}

TEST(DownloadTargetTest, ATemporaryBecomesTheTargetOnlyWhenCommitted) {
  TempDir dir;
  const fs::path target = fs::path(dir.path()) / "file.bin";
  std::ofstream(target) << "old";
  const std::uint8_t bytes[] = {'n', 'e', 'w'};
  {
    auto created = DownloadTarget::create(dir.path(), "file.bin");
    ASSERT_TRUE(created.has_value()) << Describe(created.error());
    EXPECT_FALSE((*created)->write(bytes).has_value());
    EXPECT_TRUE(fs::exists(fs::path(dir.path()) / (*created)->temporaryName()));
  }  // dropped without commit
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "temporary removed";
  {
    std::ifstream in(target);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "old");
  }
  auto created = DownloadTarget::create(dir.path(), "file.bin");
  ASSERT_TRUE(created.has_value());
  EXPECT_FALSE((*created)->write(bytes).has_value());
  EXPECT_FALSE((*created)->commit().has_value());
  created->reset();
  std::ifstream in(target);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  const auto refused = DownloadTarget::create(dir.path(), "../file.bin");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, DownloadFileError::Case::invalidName);
  const auto missing = DownloadTarget::create(dir.path() + "/none", "file.bin");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, DownloadFileError::Case::openDirectory);
  // An install directory that is a link is not entered either.
  fs::create_directory_symlink(dir.path(), fs::path(dir.path()) / "link");
  const auto linked = DownloadTarget::create(dir.path() + "/link", "x");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().kind, DownloadFileError::Case::openDirectory);
}

std::vector<std::string> Temporaries(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".download-")) names.push_back(name);
  }
  return names;
}

// A process that holds `name` in `directory` as a download in progress does (created, locked, part
// written), until it is killed. Between fork and kill the child makes raw system calls only.
pid_t StartDownloadInAnotherProcess(const std::string& directory, const std::string& name) {
  const std::string path = directory + "/" + name;
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(fd, "part", 4) != 4) ::_exit(1);
    if (::write(ready[1], "r", 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  const bool started = child > 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  return started ? child : -1;
}

TEST(DownloadTargetTest, TemporariesOfKilledDownloadsGoWithTheNextDownloadIntoTheDirectory) {
  TempDir dir;
  const std::uint8_t bytes[] = {'n', 'e', 'w'};
  auto Download = [&](const char* name) {
    auto created = DownloadTarget::create(dir.path(), name);
    ASSERT_TRUE(created.has_value()) << Describe(created.error());
    EXPECT_FALSE((*created)->write(bytes).has_value());
    EXPECT_FALSE((*created)->commit().has_value());
  };
  // Left by a download killed before the lock existed (or on a restart after any kill): nobody holds it.
  std::ofstream(fs::path(dir.path()) / ".download-00112233445566ff.part") << "stale";
  // Not a temporary's name: left alone.
  std::ofstream(fs::path(dir.path()) / ".download-notours.part") << "keep";

  const std::string killedName = ".download-0123456789abcdef.part";
  const pid_t other = StartDownloadInAnotherProcess(dir.path(), killedName);
  ASSERT_GT(other, 0);
  // Another download in progress, of another process and of this one: neither is touched.
  auto live = DownloadTarget::create(dir.path(), "live.bin");
  ASSERT_TRUE(live.has_value());
  Download("first.bin");
  std::vector<std::string> left = Temporaries(dir.path());
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {killedName, (*live)->temporaryName(), ".download-notours.part"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected) << "only the unheld temporary went";
  EXPECT_FALSE((*live)->write(bytes).has_value());
  EXPECT_FALSE((*live)->commit().has_value());
  live->reset();

  // The other download is killed mid-file: its temporary goes with the next download.
  ASSERT_EQ(::kill(other, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(fs::exists(fs::path(dir.path()) / killedName));
  Download("second.bin");
  EXPECT_EQ(Temporaries(dir.path()), std::vector<std::string>{".download-notours.part"});
  for (const char* name : {"first.bin", "second.bin", "live.bin"}) EXPECT_TRUE(fs::exists(fs::path(dir.path()) / name));
}

// What a hostile hand may plant under a temporary's name: a link to a file elsewhere, a FIFO, a
// directory. The sweep follows none, waits on none and removes none of them.
TEST(DownloadTargetTest, TheSweepFollowsNoLinkAndTouchesNothingButRegularTemporaries) {
  TempDir dir;
  TempDir elsewhere;
  const fs::path outside = fs::path(elsewhere.path()) / "precious";
  std::ofstream(outside) << "keep";
  const fs::path link = fs::path(dir.path()) / ".download-00000000000000aa.part";
  fs::create_symlink(outside, link);
  const fs::path fifo = fs::path(dir.path()) / ".download-00000000000000bb.part";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path directory = fs::path(dir.path()) / ".download-00000000000000cc.part";
  fs::create_directory(directory);

  auto created = DownloadTarget::create(dir.path(), "file.bin");
  ASSERT_TRUE(created.has_value()) << Describe(created.error());
  const std::uint8_t bytes[] = {'n'};
  EXPECT_FALSE((*created)->write(bytes).has_value());
  EXPECT_FALSE((*created)->commit().has_value());

  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_directory(directory));
}

}  // namespace
