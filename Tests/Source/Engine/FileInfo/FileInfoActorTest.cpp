// The file information actor: what it answers for files of every kind and size, the error events, the
// file-written reports through the classifier, reads that come back short or fail, and the worker's
// queue.

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Clock/Clock.h"
#include "Source/Core/FileType/FileType.h"
#include "Source/Core/Files/BoundedRead.h"
#include "Source/Core/Files/PathWalk.h"
#include "Source/Core/Files/WholeFileDigest.h"
#include "Source/Core/Statistics/LossCounter.h"
#include "Source/Engine/FileInfo/FileContent.h"
#include "Source/Engine/FileInfo/FileInfoActor.h"
#include "Source/Engine/FileInfo/HeldRequest.h"
#include "Tests/Source/Core/Events/FieldEvent.h"
#include "Tests/Source/Core/Events/RecordingBus.h"
#include "Tests/Source/Core/Files/TempDir.h"
#include "Tests/Source/Engine/FileInfo/ActorUnderTest.h"
#include "Tests/Support/FuseServer.h"
#include "Tests/Support/HangBound.h"
#include "Tests/Support/InotifyRace.h"
#include "Tests/Support/ProcessManualClock.h"
#include "Tests/Support/SwapAfterOpen.h"

// Every pread of this test program passes through here: a test may cut each read to a few bytes or
// make reads past an offset fail, to show that the actor reads to the end and reports read errors.
namespace {
std::atomic<std::size_t> gReadCap{0};          // 0: reads as asked
std::atomic<std::int64_t> gFailReadsFrom{-1};  // -1: no failure
// While set, a read of this many bytes or more parks until it is cleared (the worker hashing a file).
std::atomic<std::size_t> gParkReadsOf{0};
std::atomic<bool> gParked{false};
// While gStepAt is set, gStep runs once at that point of the reads counted since: point 2n just before
// read n, point 2n + 1 just after it (between two reads of the actor, whatever it does in between).
std::function<void()> gStep;
std::atomic<int> gStepAt{-1};
std::atomic<int> gReadPoint{0};

void StepAtPoint() {
  if (gStepAt.load() < 0 || gReadPoint++ != gStepAt.load()) return;
  gStepAt = -1;
  gStep();
}
}  // namespace

extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  StepAtPoint();
  const std::size_t park = gParkReadsOf.load();
  if (park != 0 && count >= park) {
    gParked = true;
    gParked.notify_all();
    while (gParkReadsOf.load() != 0) gParkReadsOf.wait(park);
  }
  const std::int64_t failFrom = gFailReadsFrom.load();
  if (failFrom >= 0 && offset >= failFrom) {
    errno = EIO;
    return -1;
  }
  const std::size_t cap = gReadCap.load();
  if (cap != 0 && count > cap) count = cap;
  const auto got = static_cast<ssize_t>(syscall(SYS_pread64, fd, buffer, count, offset));
  const int error = errno;
  StepAtPoint();
  errno = error;
  return got;
}

namespace {

using Actors::FileInfoActor;
using Bus = EventsTest::RecordingBus;
using F = FileInfoActor::Fields;
using Bytes = std::vector<std::uint8_t>;

constexpr uid_t kUser = 65534;  // the local user

// The recording bus, counting the references taken on it: the actor keeps one from UseForTesting and
// takes another only while it makes an answer.
class HoldersBus : public Bus {
 public:
  std::uint32_t AddRef() override { return ++holders; }
  std::uint32_t Release() override { return --holders; }
  std::atomic<std::uint32_t> holders{0};
};

std::string Hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The count in the statistics text's row `label`.
std::uint64_t Row(const char* label) {
  for (const Statistics::LossRow& row : Statistics::LossRows()) {
    if (row.row == label) return row.count;
  }
  ADD_FAILURE() << "no statistics row " << label;
  return 0;
}
constexpr const char* kRefusedRequestsRow = "File Info Refused";
constexpr const char* kRefusedReportsRow = "File Reports Refused";

// An error event that answers a request refused for want of room.
void ExpectRefused(IEvent* error, _QV_EVENT_TYPE errorType, const std::u16string& name) {
  ASSERT_EQ(error->GetEventType(), errorType);
  EXPECT_EQ(EventsTest::RecordingBus::Text(error, FileInfoActor::Fields::kTargetFileName), name);
  EXPECT_EQ(*EventsTest::RecordingBus::Field<std::uint32_t>(error, FileInfoActor::Fields::kStatus),
            static_cast<std::uint32_t>(FileInfoActor::kRefusedStatus));
}

// A Mach-O head: magic, then the file type at offset 12, padded to `length` bytes.
std::string MachO(std::uint32_t magic, std::uint32_t fileType, std::size_t length = 32) {
  std::string bytes(length, '\0');
  std::memcpy(bytes.data(), &magic, 4);
  const std::uint32_t cpu = 0x01000007;
  std::memcpy(bytes.data() + 4, &cpu, 4);
  if (length >= 16) std::memcpy(bytes.data() + 12, &fileType, 4);
  return bytes;
}

class FileInfoActorTest : public ::testing::Test {
 protected:
  void SetUp() override { actor_ = FileInfoTest::NewActor(&bus_); }
  void TearDown() override {
    gReadCap = 0;
    gFailReadsFrom = -1;
    gParked = false;
    gStepAt = -1;
    gStep = nullptr;
    if (actor_ != nullptr) actor_->Release();
  }

  // A request of `type` for `path` (no TargetFileName when `path` is null), served synchronously.
  void Request(const char* path, _QV_EVENT_TYPE type = 0x120000E2) {
    EventsTest::FieldEvent request(type);
    if (path != nullptr) {
      name_ = Wide(path);
      nameString_ = UNICODE_STRING{static_cast<std::uint16_t>(name_.size() * 2),
                                   static_cast<std::uint16_t>(name_.size() * 2), name_.data()};
      request.Put(F::kTargetFileName, &nameString_);
    }
    request.Put(F::kContextTimeStamp, &timeStamp_)
        .Put(F::kContextProcessId, &pid_)
        .Put(F::kContextThreadId, &tid_)
        .Put(F::kTreeId, &treeId_);
    actor_->Serve(&request);
  }

  // The one event thrown, or null (failing the test) when there is not exactly one.
  IEvent* Only() {
    const auto thrown = bus_.Thrown();
    EXPECT_EQ(thrown.size(), 1u);
    return thrown.size() == 1 ? thrown[0] : nullptr;
  }

  HoldersBus bus_;
  FileInfoActor* actor_ = nullptr;
  TempDir dir_;
  std::u16string name_;
  UNICODE_STRING nameString_{};
  std::int64_t timeStamp_ = 133000000000000000;
  std::uint64_t pid_ = 321;
  std::uint64_t tid_ = 654;
  std::uint64_t treeId_ = 987;
};

TEST_F(FileInfoActorTest, AnswersWithTheFilesAttributesHashAndHeader) {
  const std::string path = dir_.Write("ten", "0123456789");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  // The actor's read of the file must not move the access time it reports: a file system mounted
  // "relatime" moves it on the first read after a change, which differs from what the actor saw
  // whenever a second begins in between. An access time after the last change is left alone.
  const timespec times[2] = {{std::time(nullptr) + 3600, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  Request(path.c_str());
  IEvent* answer = Only();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->GetEventType(), FileInfoActor::kFileInfoType);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(Bus::Text(answer, F::kTargetFileName), Wide(path));
  EXPECT_EQ(Hex(Bus::Bytes(answer, F::kSha256)), "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882");
  EXPECT_EQ(*Bus::Field<std::uint64_t>(answer, F::kSize), 10u);
  EXPECT_EQ(*Bus::Field<std::uint32_t>(answer, F::kUid), info.st_uid);
  EXPECT_EQ(*Bus::Field<std::uint32_t>(answer, F::kGid), info.st_gid);
  EXPECT_EQ(*Bus::Field<std::uint32_t>(answer, F::kFlags), 0u);
  EXPECT_EQ(*Bus::Field<std::uint64_t>(answer, F::kFileId), info.st_ino);
  EXPECT_EQ(*Bus::Field<std::int64_t>(answer, F::kModifyTime), info.st_mtim.tv_sec);
  EXPECT_EQ(*Bus::Field<std::int64_t>(answer, F::kChangeTime), info.st_ctim.tv_sec);
  EXPECT_EQ(*Bus::Field<std::int64_t>(answer, F::kAccessTime), info.st_atim.tv_sec);
  EXPECT_NE(Bus::Field<std::int64_t>(answer, F::kCreateTime), nullptr);
  EXPECT_EQ(*Bus::Field<std::uint32_t>(answer, F::kFileMode), std::uint32_t{S_IFREG | 0640});
  EXPECT_EQ(Bus::Bytes(answer, F::kFileHeader), (Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
  EXPECT_EQ(*Bus::Field<std::int64_t>(answer, F::kContextTimeStamp), timeStamp_);
  EXPECT_EQ(*Bus::Field<std::uint64_t>(answer, F::kContextProcessId), pid_);
  EXPECT_EQ(*Bus::Field<std::uint64_t>(answer, F::kContextThreadId), tid_);
  EXPECT_EQ(*Bus::Field<std::uint64_t>(answer, F::kTreeId), treeId_);
  EXPECT_EQ(*Bus::Field<std::uint8_t>(answer, F::kExecutableBinary), 0);
  EXPECT_EQ(*Bus::Field<std::uint8_t>(answer, F::kExecutableScript), 0);
}

TEST_F(FileInfoActorTest, ExecutableFlagsFollowTheHeader) {
  struct Case {
    const char* what;
    std::string bytes;
    std::uint8_t binary;
    std::uint8_t script;
  };
  const std::vector<Case> cases = {
      {"64-bit Mach-O executable", MachO(0xFEEDFACF, 2), 1, 0},
      {"32-bit Mach-O executable", MachO(0xFEEDFACE, 2), 1, 0},
      {"byte-swapped magic, type 2 read little-endian", MachO(0xCFFAEDFE, 2), 1, 0},
      {"64-bit Mach-O dynamic library (type 6)", MachO(0xFEEDFACF, 6), 0, 0},
      {"Mach-O executable head of 27 bytes", MachO(0xFEEDFACF, 2, 27), 0, 0},
      {"Mach-O executable head of 28 bytes", MachO(0xFEEDFACF, 2, 28), 1, 0},
      {"universal file, whatever follows", MachO(0xBEBAFECA, 0x77), 1, 0},
      {"universal file, other byte order", MachO(0xCAFEBABE, 6), 1, 0},
      {"script", "#!/bin/sh\necho hi\n", 0, 1},
      {"two bytes #!", "#!", 0, 1},
      {"one byte #", "#", 0, 0},
      {"empty file", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bus_.Clear();
    const std::string path = dir_.Write("head", c.bytes);
    Request(path.c_str());
    IEvent* answer = Only();
    if (answer == nullptr) continue;
    EXPECT_EQ(*Bus::Field<std::uint8_t>(answer, F::kExecutableBinary), c.binary);
    EXPECT_EQ(*Bus::Field<std::uint8_t>(answer, F::kExecutableScript), c.script);
    const std::size_t headLength = std::min<std::size_t>(c.bytes.size(), 32);
    EXPECT_EQ(Bus::Bytes(answer, F::kFileHeader), Bytes(c.bytes.begin(), c.bytes.begin() + headLength));
  }
}

TEST_F(FileInfoActorTest, FailuresGiveTheErrorEventOfTheRequestsFamily) {
  struct Case {
    const char* what;
    const char* path;
    _QV_EVENT_TYPE request;
    _QV_EVENT_TYPE error;
    std::uint32_t answerId;
    NTSTATUS status;
  };
  const std::string missing = dir_ / "missing";
  const std::string throughFile = dir_.Write("plain", "x") + "/below";
  const std::vector<Case> cases = {
      {"missing file", missing.c_str(), 0x120000E2, 0x1E0000E3, 0x118000E3, STATUS_OBJECT_NAME_NOT_FOUND},
      {"missing file, local request V4", missing.c_str(), 0x12000459, 0x1E80045A, 0x1180045A,
       STATUS_OBJECT_NAME_NOT_FOUND},
      {"path through a file", throughFile.c_str(), 0x100000E2, 0x1E0000E3, 0x118000E3, STATUS_OBJECT_NAME_NOT_FOUND},
      {"empty path", "", 0x120000E2, 0x1E0000E3, 0x118000E3, STATUS_INVALID_PARAMETER_4},
      {"a directory", dir_.path().c_str(), 0x120000E2, 0x1E0000E3, 0x118000E3, STATUS_NOT_SUPPORTED},
      {"a character device", "/dev/zero", 0x12000459, 0x1E80045A, 0x1180045A, STATUS_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bus_.Clear();
    Request(c.path, c.request);
    IEvent* error = Only();
    if (error == nullptr) continue;
    EXPECT_EQ(error->GetEventType(), c.error);
    EXPECT_EQ(Bus::Text(error, F::kTargetFileName), Wide(c.path));
    EXPECT_EQ(*Bus::Field<std::uint32_t>(error, F::kFileInfoEventId), c.answerId);
    EXPECT_EQ(*Bus::Field<std::uint32_t>(error, F::kStatus), static_cast<std::uint32_t>(c.status));
  }
  bus_.Clear();
  Request(nullptr);
  EXPECT_TRUE(bus_.Thrown().empty()) << "a request without a path is not answered";
  // A NUL inside the path would open another file.
  const std::string real = dir_.Write("real", "r");
  name_ = Wide(real) + u'\0' + u"tail";
  nameString_ = UNICODE_STRING{static_cast<std::uint16_t>(name_.size() * 2),
                               static_cast<std::uint16_t>(name_.size() * 2), name_.data()};
  EventsTest::FieldEvent request(0x120000E2);
  request.Put(F::kTargetFileName, &nameString_);
  actor_->Serve(&request);
  IEvent* error = Only();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->GetEventType(), FileInfoActor::kFileInfoErrorType);
  EXPECT_EQ(*Bus::Field<std::uint32_t>(error, F::kStatus), static_cast<std::uint32_t>(STATUS_OBJECT_NAME_INVALID));
}

// The path is replaced by another file between the open and the reading of the attributes: the answer
// describes the file that was opened and hashed, never a mix of the two.
TEST_F(FileInfoActorTest, AttributesAreThoseOfTheOpenedFileEvenWhenThePathIsReplaced) {
  const std::string path = dir_.Write("target", "original contents");
  const std::string other = dir_.Write("other", "a replacement that is longer than the original");
  struct stat original {};
  ASSERT_EQ(stat(path.c_str(), &original), 0);
  SwapAfterOpen::then = [&] { rename(other.c_str(), path.c_str()); };
  SwapAfterOpen::path = path;
  Request(path.c_str());
  SwapAfterOpen::path.clear();
  struct stat now {};
  ASSERT_EQ(stat(path.c_str(), &now), 0);
  ASSERT_NE(now.st_ino, original.st_ino) << "the path was replaced";
  IEvent* answer = Only();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(*Bus::Field<std::uint64_t>(answer, F::kFileId), original.st_ino);
  EXPECT_EQ(*Bus::Field<std::uint64_t>(answer, F::kSize), 17u);
  const auto header = Bus::Bytes(answer, F::kFileHeader);
  EXPECT_EQ(std::string(header.begin(), header.end()), "original contents");
}

TEST_F(FileInfoActorTest, FilesUpToFiveHundredMillionBytesAreHashedAndLargerOnesIgnored) {
  const std::string path = dir_ / "sparse";
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 500000000), 0);
  Request(path.c_str());
  IEvent* answer = Only();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->GetEventType(), FileInfoActor::kFileInfoType);
  EXPECT_EQ(*Bus::Field<std::uint64_t>(answer, F::kSize), 500000000u);
  EXPECT_EQ(Hex(Bus::Bytes(answer, F::kSha256)), "38f7c0648553d81ad9402ebdd1b275a0029644c5b7eef7c963dfa7db9ef0ba23");

  bus_.Clear();
  ASSERT_EQ(ftruncate(fd, 500000001), 0);
  close(fd);
  Request(path.c_str());
  EXPECT_TRUE(bus_.Thrown().empty()) << "neither an answer nor an error event";
}

TEST_F(FileInfoActorTest, ShortReadsAreReadPastAndAReadErrorIsReported) {
  // 70,000 bytes: more than one 64 KiB block.
  const std::string path = dir_.Write("seventy", std::string(70000, 'a'));
  gReadCap = 7;
  Request(path.c_str());
  gReadCap = 0;
  IEvent* answer = Only();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(Hex(Bus::Bytes(answer, F::kSha256)), "66915c0872933db504e7578828dd85b7e74a4e0a061f9756793b89c4151bd4b5");
  EXPECT_EQ(Bus::Bytes(answer, F::kFileHeader), Bytes(32, 'a'));

  bus_.Clear();
  gFailReadsFrom = 0x10000;  // the second block fails
  Request(path.c_str());
  gFailReadsFrom = -1;
  IEvent* error = Only();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->GetEventType(), FileInfoActor::kFileInfoErrorType);
  EXPECT_EQ(*Bus::Field<std::uint32_t>(error, F::kStatus), static_cast<std::uint32_t>(STATUS_UNSUCCESSFUL));
}

class FileWrittenTest : public FileInfoActorTest {
 protected:
  // A vnode event for `path` with the given identifier (none when null) and size field.
  void Written(const std::string& path, const Bytes* identifier, _QV_EVENT_TYPE type = 0x11800449) {
    name_ = Wide(path);
    nameString_ = UNICODE_STRING{static_cast<std::uint16_t>(name_.size() * 2),
                                 static_cast<std::uint16_t>(name_.size() * 2), name_.data()};
    EventsTest::FieldEvent event(type);
    event.Put(F::kTargetFileName, &nameString_)
        .Put(F::kContextTimeStamp, &timeStamp_)
        .Put(F::kContextProcessId, &pid_)
        .Put(F::kContextThreadId, &tid_)
        .Put(F::kTreeId, &treeId_)
        .Put(F::kSize, &reportedSize_);
    if (identifier != nullptr) {
      identifier_ = *identifier;
      identifierBuffer_ = _SIZED_BUFFER{static_cast<std::uint32_t>(identifier_.size()), identifier_.data()};
      event.Put(F::kFileIdentifier, &identifierBuffer_);
    }
    actor_->Serve(&event);
  }

  static Bytes IdentifierOf(const std::string& path, std::uint64_t inodeDelta = 0) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0);
    Bytes identifier(24, 0);
    const auto device = static_cast<std::uint32_t>(info.st_dev);
    const std::uint64_t inode = info.st_ino + inodeDelta;
    std::memcpy(identifier.data(), &device, 4);
    std::memcpy(identifier.data() + 16, &inode, 8);
    return identifier;
  }

  std::uint64_t reportedSize_ = 4096;
  Bytes identifier_;
  _SIZED_BUFFER identifierBuffer_{};
};

TEST_F(FileWrittenTest, AWrittenMachOIsReportedWithHashSubtypeAndIdentifier) {
  std::string image = MachO(0xFEEDFACF, 2, 4096);
  const std::string path = dir_.Write("tool", image);
  Written(path, nullptr);
  IEvent* report = Only();
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->GetEventType(), FileInfoActor::kMachOFileWrittenType);
  EXPECT_EQ(Bus::Text(report, F::kTargetFileName), Wide(path));
  EXPECT_EQ(Bus::Bytes(report, F::kSha256).size(), 32u);
  EXPECT_EQ(*Bus::Field<std::uint64_t>(report, F::kSize), reportedSize_);
  EXPECT_EQ(*Bus::Field<std::uint16_t>(report, F::kMachOSubType), 1) << "the classifier's kind of a 64-bit executable";
  EXPECT_EQ(*Bus::Field<std::uint64_t>(report, F::kContextProcessId), pid_);
  EXPECT_EQ(*Bus::Field<std::uint64_t>(report, F::kTreeId), treeId_);
  EXPECT_EQ(Bus::Bytes(report, F::kFileIdentifier), IdentifierOf(path));

  // The identifier the event brings names the same file: it is kept as given.
  bus_.Clear();
  Bytes given = IdentifierOf(path);
  given[5] = 0xAB;  // bytes 4-15 are not interpreted
  Written(path, &given);
  report = Only();
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(Bus::Bytes(report, F::kFileIdentifier), given);
}

TEST_F(FileWrittenTest, OtherFormatsGetTheClassifiersEventWithoutAHashUnlessItAsksForOne) {
  const std::string text = dir_.Write("notes", "just some words, no known format");
  Written(text, nullptr);
  IEvent* generic = Only();
  ASSERT_NE(generic, nullptr);
  EXPECT_EQ(generic->GetEventType(), 0x10800472u);  // LocalGenericFileWrittenMacV1
  EXPECT_EQ(Bus::Field<std::uint8_t>(generic, F::kSha256), nullptr);
  EXPECT_EQ(Bus::Bytes(generic, F::kFileIdentifier), IdentifierOf(text));

  bus_.Clear();
  const std::string script = dir_.Write("run.sh", "#!/bin/sh\nexit 0\n");
  Written(script, nullptr);
  IEvent* written = Only();
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(written->GetEventType(), 0x11000278u);  // NewScriptWrittenMacV2, hashed
  EXPECT_EQ(Hex(Bus::Bytes(written, F::kSha256)), "306c6ca7407560340797866e077e053627ad409277d1b9da58106fce4cf717cb");
  EXPECT_EQ(Bus::Field<std::uint16_t>(written, F::kMachOSubType), nullptr);
}

TEST_F(FileWrittenTest, NothingIsReportedForAnotherFileAMissingFileOrAnUnneededEvent) {
  const std::string path = dir_.Write("tool", MachO(0xFEEDFACF, 2, 4096));
  const Bytes otherInode = IdentifierOf(path, 1);
  Written(path, &otherInode);
  EXPECT_TRUE(bus_.Thrown().empty()) << "the path names another file than the kernel saw";
  Bytes otherDevice = IdentifierOf(path);
  otherDevice[0] ^= 1;
  Written(path, &otherDevice);
  EXPECT_TRUE(bus_.Thrown().empty()) << "the same inode number on another device is another file";
  const Bytes shortIdentifier(12, 0);
  Written(path, &shortIdentifier);
  EXPECT_TRUE(bus_.Thrown().empty()) << "an identifier too short to hold an inode";
  Written(dir_ / "gone", nullptr);
  EXPECT_TRUE(bus_.Thrown().empty());
  bus_.SetNotNeeded(FileInfoActor::kMachOFileWrittenType);
  Written(path, nullptr);
  EXPECT_TRUE(bus_.Thrown().empty());
}

// Paths a user controls. A user's link, at the name or higher up, to a file only root may read: the
// answer is that of a file that cannot be read (the error event, STATUS_UNSUCCESSFUL), and nothing of
// the file reaches it (no header, digest, size, owner or inode); a written-file report names nothing.
class UserNamedFileTest : public FileWrittenTest {
 protected:
  // An information request for `path` gets the error event with `status` and nothing of the file; a
  // written-file report names nothing.
  void ExpectRefused(const std::string& path, NTSTATUS status) {
    bus_.Clear();
    Request(path.c_str());
    IEvent* error = Only();
    ASSERT_NE(error, nullptr);
    ASSERT_EQ(error->GetEventType(), FileInfoActor::kFileInfoErrorType);
    EXPECT_EQ(*Bus::Field<std::uint32_t>(error, F::kStatus), static_cast<std::uint32_t>(status));
    for (std::uint16_t field : {F::kFileHeader, F::kSha256, F::kSize, F::kUid, F::kFileId}) {
      EXPECT_EQ(error->GetFieldPointer(field), nullptr) << field;
    }
    bus_.Clear();
    Written(path, nullptr);
    EXPECT_TRUE(bus_.Thrown().empty()) << "a written-file report";
  }
};

TEST_F(UserNamedFileTest, AUsersLinkToARootOnlyFileGivesNothingOfThatFile) {
  const std::string system = dir_ / "system";
  const std::string user = dir_ / "user";
  ASSERT_EQ(::mkdir(system.c_str(), 0700), 0);
  const std::string secret = dir_.Write("system/secret", MachO(0xFEEDFACF, 2, 4096));
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(user.c_str(), 0755), 0);
  ASSERT_EQ(::chown(user.c_str(), kUser, kUser), 0);
  for (const auto& [link, target] : {std::pair{user + "/name", secret}, {user + "/up", system}}) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), kUser, kUser), 0);
  }
  for (const std::string& path : {user + "/name", user + "/up/secret"}) {
    SCOPED_TRACE(path);
    ExpectRefused(path, STATUS_UNSUCCESSFUL);
  }
}

// A FIFO's open releases its writer and a device's open runs its driver: neither is opened, which inotify
// sees (a real open is reported, the walker's O_PATH look at the entry is not). Both are refused as files
// that are not regular (STATUS_NOT_SUPPORTED).
TEST_F(UserNamedFileTest, AFifoOrADeviceIsRefusedWithoutBeingOpened) {
  const std::string fifo = dir_ / "fifo";
  const std::string device = dir_ / "null";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  std::atomic<bool> writerReleased{false};
  struct Writer {
    std::thread thread;
    std::string fifo;
    ~Writer() {
      PathWalk::Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      thread.join();
    }
  } writer{std::thread([&] {
             const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
             writerReleased = true;
             if (fd >= 0) ::close(fd);
           }),
           fifo};
  for (const std::string& path : {fifo, device}) {
    SCOPED_TRACE(path);
    PathWalk::Fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), path.c_str(), IN_OPEN), 0);
    ExpectRefused(path, STATUS_NOT_SUPPORTED);
    alignas(inotify_event) char events[4096];
    EXPECT_EQ(::read(watch.get(), events, sizeof events), -1) << "the file was opened";
    EXPECT_EQ(errno, EAGAIN);
  }
  EXPECT_FALSE(writerReleased.load()) << "the FIFO's writer was let go";
  // The watch does see a real open, so the checks above can fail; the FIFO's lets the writer go.
  for (const std::string& path : {fifo, device}) {
    PathWalk::Fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_GE(::inotify_add_watch(watch.get(), path.c_str(), IN_OPEN), 0);
    PathWalk::Fd real(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(real) << path;
    alignas(inotify_event) char events[4096];
    EXPECT_GT(::read(watch.get(), events, sizeof events), 0) << path;
  }
}

// The file's owner, a local user, truncates it from 200,000 to 65,536 bytes the moment the first 64 KiB
// block has been read: neither the answer nor the report may carry the digest of those 65,536 bytes,
// which was never the digest of the file. The request gets the error event of a file that changed.
TEST_F(FileWrittenTest, AFileTruncatedWhileItIsHashedGetsNoDigest) {
  constexpr int kUser = 65534;
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  TestSupport::PinnedToOneCpu pin;
  ASSERT_TRUE(pin.pinned());
  for (const bool report : {false, true}) {
    SCOPED_TRACE(report ? "file-written report" : "information request");
    bus_.Clear();
    // A script, so the report is hashed too; its 16 KiB head is read before the hash.
    const std::string path = dir_.Write("shortened", "#!/bin/sh\n" + std::string(200000 - 10, 'x'));
    ASSERT_EQ(chown(path.c_str(), kUser, kUser), 0);
    ASSERT_TRUE(TestSupport::Flushed(path));
    TestSupport::InotifyRacer racer({.watched = path,
                                     .mask = IN_ACCESS,
                                     .skip = report ? 1 : 0,
                                     .action = [&] { EXPECT_EQ(truncate(path.c_str(), 65536), 0); },
                                     .uid = kUser,
                                     .gid = kUser});
    ASSERT_TRUE(racer.Armed());
    if (report) {
      Written(path, nullptr);
    } else {
      Request(path.c_str());
    }
    ASSERT_TRUE(racer.Fired());
    const auto thrown = bus_.Thrown();
    if (report) {
      EXPECT_TRUE(thrown.empty()) << "no report";
      continue;
    }
    ASSERT_EQ(thrown.size(), 1u);
    ASSERT_EQ(thrown[0]->GetEventType(), FileInfoActor::kFileInfoErrorType);
    EXPECT_EQ(*Bus::Field<std::uint32_t>(thrown[0], F::kStatus), static_cast<std::uint32_t>(STATUS_FILE_INVALID));
  }
}

// The file's owner writes a Mach-O of the same size over a script at any point between two reads of the
// actor (just before or after each): with a plain write, which moves the file's times, and with stores
// through a shared mapping, which move none (the file looks as after a write within one tick of a coarse
// clock: same size, same times, other bytes). Whatever is answered describes one content whole: the
// digest, the header, the executable flags and the report's type are all of the same bytes; otherwise
// the request gets the error event of a file that changed and no report is made.
TEST_F(FileWrittenTest, AFileRewrittenInPlaceIsDescribedAsOneContentOrNotAtAll) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  const std::string script = "#!/bin/sh\n" + std::string(20000 - 10, 'x');
  const std::string binary = MachO(0xFEEDFACF, 2, script.size());
  const auto digestOf = [&](const std::string& bytes) {
    PathWalk::Fd file(::open(dir_.Write("expected", bytes).c_str(), O_RDONLY | O_CLOEXEC));
    Files::WholeFileDigest digest;
    EXPECT_EQ(Files::DigestWholeFile(file.get(), FileInfoActor::kMaxHashedSize, nullptr, &digest), STATUS_SUCCESS);
    return Bytes(digest.sha256.begin(), digest.sha256.end());
  };
  const Bytes scriptDigest = digestOf(script);
  const Bytes binaryDigest = digestOf(binary);
  const auto openAsUser = [](const std::string& path, int flags) {
    const int gid = setfsgid(kUser);
    const int uid = setfsuid(kUser);
    PathWalk::Fd file(::open(path.c_str(), flags | O_CLOEXEC));
    setfsuid(static_cast<uid_t>(uid));
    setfsgid(static_cast<gid_t>(gid));
    return file;
  };
  const auto timesOf = [](const std::string& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0);
    return std::pair{info.st_mtim.tv_sec * 1000000000 + info.st_mtim.tv_nsec,
                     info.st_ctim.tv_sec * 1000000000 + info.st_ctim.tv_nsec};
  };
  for (const bool mapped : {false, true}) {
    for (const bool report : {false, true}) {
      for (int point = 0;; ++point) {
        SCOPED_TRACE(std::string(mapped ? "stores through a shared mapping" : "a plain write") + ", " +
                     (report ? "file-written report" : "information request") + ", point " + std::to_string(point));
        ASSERT_LT(point, 16) << "the step never stopped running";
        bus_.Clear();
        const std::string path = dir_.Write("rewritten", script);
        ASSERT_EQ(chown(path.c_str(), kUser, kUser), 0);
        // The owner's mapping is written through once before the actor looks at the file: the write
        // fault of each page is what stamps the times, and it is behind us then.
        void* mapping = MAP_FAILED;
        if (mapped) {
          const PathWalk::Fd file = openAsUser(path, O_RDWR);
          ASSERT_TRUE(file);
          mapping = mmap(nullptr, script.size(), PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
          ASSERT_NE(mapping, MAP_FAILED);
          std::memcpy(mapping, script.data(), script.size());
        }
        const auto timesBefore = timesOf(path);
        bool rewritten = false;
        gStep = [&] {
          if (mapped) {
            std::memcpy(mapping, binary.data(), binary.size());
            rewritten = true;
            return;
          }
          const PathWalk::Fd file = openAsUser(path, O_WRONLY);
          rewritten =
              file && pwrite(file.get(), binary.data(), binary.size(), 0) == static_cast<ssize_t>(binary.size());
        };
        gReadPoint = 0;
        gStepAt = point;
        if (report) {
          Written(path, nullptr);
        } else {
          Request(path.c_str());
        }
        const bool stepped = gStepAt.exchange(-1) < 0;
        gStep = nullptr;
        const bool timesKept = timesOf(path) == timesBefore;
        if (mapping != MAP_FAILED) munmap(mapping, script.size());
        if (!stepped) break;  // past the last read
        ASSERT_TRUE(rewritten);
        if (mapped) ASSERT_TRUE(timesKept) << "the stores moved the times: the mapping's page was written back";
        const auto thrown = bus_.Thrown();
        if (report) {
          if (thrown.empty()) continue;
          ASSERT_EQ(thrown.size(), 1u);
          const bool asBinary = thrown[0]->GetEventType() == FileInfoActor::kMachOFileWrittenType;
          EXPECT_EQ(Hex(Bus::Bytes(thrown[0], F::kSha256)), Hex(asBinary ? binaryDigest : scriptDigest));
          continue;
        }
        ASSERT_EQ(thrown.size(), 1u);
        if (thrown[0]->GetEventType() == FileInfoActor::kFileInfoErrorType) {
          EXPECT_EQ(*Bus::Field<std::uint32_t>(thrown[0], F::kStatus), static_cast<std::uint32_t>(STATUS_FILE_INVALID));
          continue;
        }
        const Bytes digest = Bus::Bytes(thrown[0], F::kSha256);
        ASSERT_TRUE(digest == scriptDigest || digest == binaryDigest) << Hex(digest);
        const std::string& content = digest == binaryDigest ? binary : script;
        EXPECT_EQ(Bus::Bytes(thrown[0], F::kFileHeader), Bytes(content.begin(), content.begin() + 32));
        EXPECT_EQ(*Bus::Field<std::uint8_t>(thrown[0], F::kExecutableBinary), content == binary ? 1 : 0);
        EXPECT_EQ(*Bus::Field<std::uint8_t>(thrown[0], F::kExecutableScript), content == script ? 1 : 0);
      }
    }
  }
}

// The worker: requests queued from bus threads are answered in arrival order; the queue is taken whole
// so queueing never waits for a file being served; requests still queued at destruction are released.
TEST_F(FileInfoActorTest, TheWorkerAnswersQueuedRequestsInOrder) {
  ASSERT_EQ(actor_->Initialize(), STATUS_SUCCESS);
  std::vector<std::string> paths;
  std::vector<std::u16string> names(5);
  std::vector<UNICODE_STRING> strings(5);
  std::vector<EventsTest::FieldEvent*> requests;
  for (int i = 0; i < 5; ++i) {
    paths.push_back(dir_.Write("f" + std::to_string(i), std::string(static_cast<std::size_t>(i) + 1, 'z')));
    names[i] = Wide(paths.back());
    strings[i] = UNICODE_STRING{static_cast<std::uint16_t>(names[i].size() * 2),
                                static_cast<std::uint16_t>(names[i].size() * 2), names[i].data()};
    auto* request = new EventsTest::FieldEvent(0x118000E2);
    request->Put(F::kTargetFileName, &strings[i])
        .Put(F::kContextTimeStamp, &timeStamp_)
        .Put(F::kContextProcessId, &pid_)
        .Put(F::kContextThreadId, &tid_);
    requests.push_back(request);
    _EVENTBUS_CONTEXT context{&bus_, nullptr};
    EXPECT_EQ(actor_->ProcessEvent(&context, request, 0), STATUS_SUCCESS);
  }
  EventsTest::FieldEvent ignored(0x118000E3);
  _EVENTBUS_CONTEXT context{&bus_, nullptr};
  EXPECT_EQ(actor_->ProcessEvent(&context, &ignored, 0), STATUS_SUCCESS);
  const auto thrown = bus_.WaitForThrown(5);
  ASSERT_EQ(thrown.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Bus::Text(thrown[i], F::kTargetFileName), names[i]);
    EXPECT_EQ(*Bus::Field<std::uint64_t>(thrown[i], F::kSize), static_cast<std::uint64_t>(i) + 1);
  }
  actor_->Release();  // joins the worker
  actor_ = nullptr;
  for (auto* request : requests) EXPECT_EQ(request->GetRefCountUnsafe(), 1u) << "the worker released its reference";
  for (auto* request : requests) request->Release();
}

// Bus threads queue requests while the worker is inside a file: they must not wait for it.
using FileInfoActorConcurrency = FileInfoActorTest;
TEST_F(FileInfoActorConcurrency, QueueingNeverWaitsForTheRequestBeingServed) {
  ASSERT_EQ(actor_->Initialize(), STATUS_SUCCESS);
  const std::string path = dir_.Write("slow", std::string(100, 's'));
  name_ = Wide(path);
  nameString_ = UNICODE_STRING{static_cast<std::uint16_t>(name_.size() * 2),
                               static_cast<std::uint16_t>(name_.size() * 2), name_.data()};
  auto* request = new EventsTest::FieldEvent(0x120000E2);
  request->Put(F::kTargetFileName, &nameString_)
      .Put(F::kContextTimeStamp, &timeStamp_)
      .Put(F::kContextProcessId, &pid_)
      .Put(F::kContextThreadId, &tid_);
  gParkReadsOf = 0x10000;  // the hash's block read parks
  _EVENTBUS_CONTEXT context{&bus_, nullptr};
  ASSERT_EQ(actor_->ProcessEvent(&context, request, 0), STATUS_SUCCESS);
  gParked.wait(false);  // the worker is inside the file now

  auto queued = std::async(std::launch::async, [&] {
    for (int i = 0; i < 50; ++i) (void)actor_->ProcessEvent(&context, request, 0);
  });
  const bool prompt = queued.wait_for(TestSupport::kHangBound) == std::future_status::ready;
  gParkReadsOf = 0;
  gParkReadsOf.notify_all();
  EXPECT_TRUE(prompt) << "queueing waited for the request being served";
  queued.wait();
  EXPECT_EQ(bus_.WaitForThrown(51).size(), 51u);
  actor_->Release();
  actor_ = nullptr;
  EXPECT_EQ(request->GetRefCountUnsafe(), 1u);
  request->Release();
}

// The path of queued requests is swapped all the while for a FIFO, links to devices that never end or
// are empty, a regular file and nothing at all. Every request still gets exactly one answer (the file's
// information or an error event), and none holds the worker: a FIFO is not waited on, a device not read.
TEST_F(FileInfoActorConcurrency, APathSwappedForFifosDevicesAndNothingNeverHoldsTheWorker) {
  ASSERT_EQ(actor_->Initialize(), STATUS_SUCCESS);
  const std::string path = dir_ / "target";
  const std::string staging = dir_ / "staging";
  name_ = Wide(path);
  nameString_ = UNICODE_STRING{static_cast<std::uint16_t>(name_.size() * 2),
                               static_cast<std::uint16_t>(name_.size() * 2), name_.data()};
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (unsigned round = 0; !stop.load(); ++round) {
      switch (round % 5) {
        case 0:
          (void)dir_.Write("staging", "#!/bin/sh\necho swapped\n");
          break;
        case 1:
          (void)::mkfifo(staging.c_str(), 0600);
          break;
        case 2:
          (void)::symlink("/dev/zero", staging.c_str());
          break;
        case 3:
          (void)::symlink("/dev/null", staging.c_str());
          break;
        default:
          (void)::unlink(path.c_str());
          continue;
      }
      (void)::rename(staging.c_str(), path.c_str());
      std::this_thread::yield();
    }
  });
  constexpr std::size_t kRequests = 300;
  std::vector<EventsTest::FieldEvent*> requests;
  _EVENTBUS_CONTEXT context{&bus_, nullptr};
  for (std::size_t i = 0; i < kRequests; ++i) {
    auto* request = new EventsTest::FieldEvent(i % 2 == 0 ? 0x120000E2 : 0x12000459);
    request->Put(F::kTargetFileName, &nameString_).Put(F::kContextProcessId, &pid_);
    requests.push_back(request);
    ASSERT_EQ(actor_->ProcessEvent(&context, request, 0), STATUS_SUCCESS);
    if (i % 16 == 0) std::this_thread::yield();
  }
  const auto thrown = bus_.WaitForThrown(kRequests, TestSupport::kHangBound);
  stop = true;
  swapper.join();
  EXPECT_EQ(thrown.size(), kRequests) << "every request is answered, none holds the worker";
  for (IEvent* event : thrown) {
    const _QV_EVENT_TYPE type = event->GetEventType();
    if (type == FileInfoActor::kFileInfoType || type == FileInfoActor::kLocalFileInfoType) {
      // Only the regular file is ever described.
      EXPECT_EQ(*Bus::Field<std::uint64_t>(event, F::kSize), 23u);
    } else {
      EXPECT_TRUE(type == FileInfoActor::kFileInfoErrorType || type == FileInfoActor::kLocalFileInfoErrorType) << type;
    }
  }
  actor_->Release();
  actor_ = nullptr;
  for (auto* request : requests) request->Release();
}

// Files of a FUSE file system whose server answers everything but reads, asked for through the worker.
// The bound on a read is counted on the manual clock, which the test moves.
class StalledReadConcurrency : public FileInfoActorTest {
 protected:
  static constexpr std::uint64_t kRealWaitMs = std::chrono::milliseconds(TestSupport::kHangBound).count();

  void SetUp() override {
    FileInfoActorTest::SetUp();
    ASSERT_EQ(BoundedRead::ReadsInFlight(), 0u);
    ASSERT_EQ(::mkdir(mount_.c_str(), 0755), 0);
  }
  void TearDown() override {
    fuse_.reset();  // every read still waiting fails now
    EXPECT_TRUE(TestSupport::Eventually([] { return BoundedRead::ReadsInFlight() == 0; })) << "a read never ended";
    FileInfoActorTest::TearDown();
    for (auto* request : requests_) request->Release();
  }

  void Mount(std::vector<TestSupport::FuseServer::Entry> files) {
    fuse_ = std::make_unique<TestSupport::FuseServer>(mount_, TestSupport::FuseServer::kAllButReads, std::move(files));
    ASSERT_TRUE(fuse_->Mounted());
  }

  // Queues an information request for `path` `times` times, as bus threads would.
  void Queue(const std::string& path, std::size_t times = 1) {
    names_.push_back(Wide(path));
    const auto bytes = static_cast<std::uint16_t>(names_.back().size() * 2);
    strings_.push_back(UNICODE_STRING{bytes, bytes, names_.back().data()});
    auto* request = new EventsTest::FieldEvent(0x120000E2);
    request->Put(F::kTargetFileName, &strings_.back())
        .Put(F::kContextTimeStamp, &timeStamp_)
        .Put(F::kContextProcessId, &pid_)
        .Put(F::kContextThreadId, &tid_);
    requests_.push_back(request);
    _EVENTBUS_CONTEXT context{&bus_, nullptr};
    for (std::size_t i = 0; i < times; ++i) EXPECT_EQ(actor_->ProcessEvent(&context, request, 0), STATUS_SUCCESS);
  }

  // Whether the worker waits for a read within the bound, on the clock.
  bool WorkerWaitsTheBound() {
    return clock_.WaitForDeadlineFor(clock_.ContinuousTicks() + FileInfoActor::kReadBound, kRealWaitMs);
  }

  static void ExpectUnreadable(IEvent* error, const std::string& path) {
    ASSERT_EQ(error->GetEventType(), FileInfoActor::kFileInfoErrorType);
    EXPECT_EQ(Bus::Text(error, F::kTargetFileName), Wide(path));
    EXPECT_EQ(*Bus::Field<std::uint32_t>(error, F::kStatus), static_cast<std::uint32_t>(STATUS_UNSUCCESSFUL));
  }

  static std::size_t Threads() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
  }

  Platform::ManualClock& clock_ = Testing::ProcessManualClock();
  Platform::ScopedCurrentClock useClock_{clock_};
  std::string mount_ = dir_ / "mnt";
  std::unique_ptr<TestSupport::FuseServer> fuse_;
  std::deque<std::u16string> names_;
  std::deque<UNICODE_STRING> strings_;
  std::vector<EventsTest::FieldEvent*> requests_;
};

TEST_F(StalledReadConcurrency, AStalledReadIsAnsweredUnreadableAtTheBoundAndTheRequestsAfterItAreServed) {
  Mount({{"stalled", "#!/bin/sh\necho never read\n"}});
  const std::string normal = dir_.Write("normal", "read at once");
  ASSERT_EQ(actor_->Initialize(), STATUS_SUCCESS);
  Queue(*fuse_ / "stalled");
  Queue(normal);
  ASSERT_TRUE(fuse_->WaitForHeldReads(1));
  ASSERT_TRUE(WorkerWaitsTheBound());
  EXPECT_TRUE(bus_.Thrown().empty()) << "answered before the bound";
  clock_.Advance(FileInfoActor::kReadBound);
  const auto thrown = bus_.WaitForThrown(2, TestSupport::kHangBound);
  ASSERT_EQ(thrown.size(), 2u);
  ExpectUnreadable(thrown[0], *fuse_ / "stalled");
  ASSERT_EQ(thrown[1]->GetEventType(), FileInfoActor::kFileInfoType);
  EXPECT_EQ(*Bus::Field<std::uint64_t>(thrown[1], F::kSize), 12u);
}

// Each stalled read leaves a thread in the file system, until the reads in flight reach their bound:
// from then on a file is answered as unreadable at once, without a thread and without being read.
TEST_F(StalledReadConcurrency, StalledReadsHoldFewThreadsAndLaterFilesAreAnsweredAtOnce) {
  constexpr std::size_t kFiles = BoundedRead::kMaxReadsInFlight + 4;
  std::vector<TestSupport::FuseServer::Entry> files;
  for (std::size_t i = 0; i < kFiles; ++i) files.push_back({"s" + std::to_string(i), "stalled"});
  Mount(files);
  ASSERT_EQ(actor_->Initialize(), STATUS_SUCCESS);
  const std::size_t threadsBefore = Threads();
  for (const auto& file : files) Queue(*fuse_ / file.name);
  for (std::size_t i = 0; i < BoundedRead::kMaxReadsInFlight; ++i) {
    ASSERT_TRUE(fuse_->WaitForHeldReads(i + 1));
    ASSERT_TRUE(WorkerWaitsTheBound()) << i;
    clock_.Advance(FileInfoActor::kReadBound);
  }
  const auto thrown = bus_.WaitForThrown(kFiles, TestSupport::kHangBound);
  ASSERT_EQ(thrown.size(), kFiles) << "the files after the bound are not answered at once";
  for (std::size_t i = 0; i < kFiles; ++i) ExpectUnreadable(thrown[i], *fuse_ / files[i].name);
  EXPECT_EQ(fuse_->HeldReads(), BoundedRead::kMaxReadsInFlight);
  EXPECT_LE(Threads(), threadsBefore + BoundedRead::kMaxReadsInFlight) << "threads left in stalled reads";
}

// Neither a stop nor a reload waits for a stalled read: the bus is not held while a file is read (a
// retiring configuration waits for its bus's last holder), and the actor goes at once. The read comes
// back after the actor is gone and ends on state of its own.
TEST_F(StalledReadConcurrency, AStopIsNotHeldByAStalledReadThatEndsAfterTheActor) {
  Mount({{"stalled", std::string(100000, 's')}});
  ASSERT_EQ(actor_->Initialize(), STATUS_SUCCESS);
  Queue(*fuse_ / "stalled");
  ASSERT_TRUE(fuse_->WaitForHeldReads(1));
  ASSERT_TRUE(WorkerWaitsTheBound());
  EXPECT_EQ(bus_.holders.load(), 1u) << "the bus is held while the file is read";
  auto stop = std::async(std::launch::async, [actor = std::exchange(actor_, nullptr)] { actor->Release(); });
  EXPECT_EQ(stop.wait_for(TestSupport::kPromptBound), std::future_status::ready) << "the stop waited for the read";
  fuse_->LetReadsGo();
  stop.wait();
  EXPECT_TRUE(TestSupport::Eventually([] { return BoundedRead::ReadsInFlight() == 0; }));
  EXPECT_TRUE(bus_.Thrown().empty());
}

// While the worker waits for a stalled read, requests pile up only to a bound; the ones beyond it are
// answered at once as not examined and counted, and those held are all served once the read is given up.
TEST_F(StalledReadConcurrency, WhileTheWorkerWaitsRequestsBeyondTheBoundAreAnsweredNotExaminedAndCounted) {
  Mount({{"stalled", "s"}});
  ASSERT_EQ(actor_->Initialize(), STATUS_SUCCESS);
  Queue(*fuse_ / "stalled");
  ASSERT_TRUE(fuse_->WaitForHeldReads(1));
  ASSERT_TRUE(WorkerWaitsTheBound());
  const std::uint64_t refusedBefore = Row(kRefusedRequestsRow);
  // The request being served is one of those held.
  Queue(dir_ / "missing", FileInfoActor::kMaxHeldRequests + 2);
  EXPECT_EQ(Row(kRefusedRequestsRow) - refusedBefore, 3u);
  auto thrown = bus_.Thrown();
  ASSERT_EQ(thrown.size(), 3u) << "the refused requests are answered at once";
  for (IEvent* error : thrown) ExpectRefused(error, FileInfoActor::kFileInfoErrorType, Wide(dir_ / "missing"));
  clock_.Advance(FileInfoActor::kReadBound);
  thrown = bus_.WaitForThrown(3 + FileInfoActor::kMaxHeldRequests, TestSupport::kHangBound);
  ASSERT_EQ(thrown.size(), 3 + FileInfoActor::kMaxHeldRequests);
  ExpectUnreadable(thrown[3], *fuse_ / "stalled");
  EXPECT_EQ(*Bus::Field<std::uint32_t>(thrown.back(), F::kStatus),
            static_cast<std::uint32_t>(STATUS_OBJECT_NAME_NOT_FOUND));
}

// A request keeps the fields the actor reads, not the event: once queued, the event may be gone or its
// values changed, and the answer still carries what the request held. (A held event would keep up to
// 64 KiB of fields the actor never reads.)
TEST(FileInfoActorLifetime, AQueuedRequestHoldsItsFieldsNotItsEvent) {
  TempDir dir;
  const std::string path = dir.Write("held", "0123456789");
  EventsTest::RecordingBus bus;
  auto* actor = FileInfoTest::NewActor(&bus);
  std::u16string name = Wide(path);
  UNICODE_STRING text{static_cast<std::uint16_t>(name.size() * 2), static_cast<std::uint16_t>(name.size() * 2),
                      name.data()};
  std::int64_t timeStamp = 1234;
  std::uint64_t pid = 77;
  std::uint64_t tid = 78;
  auto* request = new EventsTest::FieldEvent(0x120000E2);
  request->Put(F::kTargetFileName, &text)
      .Put(F::kContextTimeStamp, &timeStamp)
      .Put(F::kContextProcessId, &pid)
      .Put(F::kContextThreadId, &tid);
  _EVENTBUS_CONTEXT context{&bus, nullptr};
  EXPECT_EQ(actor->ProcessEvent(&context, request, 0), STATUS_SUCCESS);
  EXPECT_EQ(request->GetRefCountUnsafe(), 1u) << "the queued request holds its event";
  request->Release();
  std::fill(name.begin(), name.end(), u'x');
  timeStamp = 0;
  pid = 0;
  tid = 0;
  ASSERT_EQ(actor->Initialize(), STATUS_SUCCESS);
  const auto thrown = bus.WaitForThrown(1, TestSupport::kHangBound);
  ASSERT_EQ(thrown.size(), 1u);
  ASSERT_EQ(thrown[0]->GetEventType(), FileInfoActor::kFileInfoType);
  EXPECT_EQ(Bus::Text(thrown[0], F::kTargetFileName), Wide(path));
  EXPECT_EQ(*Bus::Field<std::uint64_t>(thrown[0], F::kSize), 10u);
  EXPECT_EQ(*Bus::Field<std::int64_t>(thrown[0], F::kContextTimeStamp), 1234);
  EXPECT_EQ(*Bus::Field<std::uint64_t>(thrown[0], F::kContextProcessId), 77u);
  EXPECT_EQ(*Bus::Field<std::uint64_t>(thrown[0], F::kContextThreadId), 78u);
  EXPECT_EQ(Bus::Field<std::uint64_t>(thrown[0], F::kTreeId), nullptr) << "a field the request lacked";
  actor->Release();
}

// Each bound of the queue (entries for usual paths, bytes for long ones) refuses the requests past it:
// an information request of either family is answered at once with its family's error event (not
// examined) and counted; a written-file report, which has no answer, is counted. Nothing is served
// meanwhile: the actor has no worker yet.
TEST(FileInfoActorBounds, EachBoundRefusesPastItAnswersNotExaminedAndCounts) {
  struct Case {
    const char* what;
    _QV_EVENT_TYPE type;
    std::size_t pathUnits;
    _QV_EVENT_TYPE errorType;  // 0: no answer
    const char* row;
  };
  const Case cases[] = {
      {"requests, entries", 0x120000E2, 40, FileInfoActor::kFileInfoErrorType, kRefusedRequestsRow},
      {"requests, bytes", 0x120000E2, 32000, FileInfoActor::kFileInfoErrorType, kRefusedRequestsRow},
      {"local requests, bytes", 0x12000459, 32000, FileInfoActor::kLocalFileInfoErrorType, kRefusedRequestsRow},
      {"reports, entries", 0x11800449, 40, 0, kRefusedReportsRow},
      {"reports, bytes", 0x11800449, 32000, 0, kRefusedReportsRow},
  };
  constexpr std::size_t kBeyond = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EventsTest::RecordingBus bus;
    auto* actor = FileInfoTest::NewActor(&bus);
    std::u16string name(c.pathUnits, u'a');
    name[0] = u'/';
    UNICODE_STRING text{static_cast<std::uint16_t>(name.size() * 2), static_cast<std::uint16_t>(name.size() * 2),
                        name.data()};
    EventsTest::FieldEvent request(c.type);
    request.Put(F::kTargetFileName, &text);
    const std::size_t bytes = Actors::FileInfo::HeldRequest::Of(&request).Bytes();
    const std::size_t fit = std::min(FileInfoActor::kMaxHeldRequests, FileInfoActor::kMaxHeldBytes / bytes);
    if (c.pathUnits > 1000) ASSERT_LT(fit, FileInfoActor::kMaxHeldRequests) << "the byte bound is not reached";
    const std::uint64_t before = Row(c.row);
    _EVENTBUS_CONTEXT context{&bus, nullptr};
    for (std::size_t i = 0; i < fit; ++i) ASSERT_EQ(actor->ProcessEvent(&context, &request, 0), STATUS_SUCCESS);
    EXPECT_TRUE(bus.Thrown().empty()) << "refused within the bounds";
    EXPECT_EQ(Row(c.row), before);
    for (std::size_t i = 0; i < kBeyond; ++i) ASSERT_EQ(actor->ProcessEvent(&context, &request, 0), STATUS_SUCCESS);
    EXPECT_EQ(Row(c.row) - before, kBeyond);
    const auto thrown = bus.Thrown();
    if (c.errorType == 0) {
      EXPECT_TRUE(thrown.empty());
    } else {
      ASSERT_EQ(thrown.size(), kBeyond);
      for (IEvent* error : thrown) ExpectRefused(error, c.errorType, name);
    }
    actor->Release();
  }
}

// Bus workers deliver a burst of requests from four threads at once while the worker is inside a file:
// every request gets exactly one answer, the queued ones once the worker goes on, the refused ones at
// once as not examined, and the refused ones are the row's count.
TEST_F(FileInfoActorConcurrency, EveryRequestOfABurstFromFourThreadsGetsExactlyOneAnswer) {
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kPerThread = 1500;
  static_assert(kThreads * kPerThread > FileInfoActor::kMaxHeldRequests);
  ASSERT_EQ(actor_->Initialize(), STATUS_SUCCESS);
  const std::string held = dir_.Write("held", std::string(100, 'h'));
  gParkReadsOf = 0x10000;  // the hash's block read parks
  name_ = Wide(held);
  nameString_ = UNICODE_STRING{static_cast<std::uint16_t>(name_.size() * 2),
                               static_cast<std::uint16_t>(name_.size() * 2), name_.data()};
  EventsTest::FieldEvent first(0x120000E2);
  first.Put(F::kTargetFileName, &nameString_);
  _EVENTBUS_CONTEXT context{&bus_, nullptr};
  ASSERT_EQ(actor_->ProcessEvent(&context, &first, 0), STATUS_SUCCESS);
  gParked.wait(false);  // the worker is inside the file now, holding one place

  const std::uint64_t refusedBefore = Row(kRefusedRequestsRow);
  std::vector<std::u16string> names(kThreads * kPerThread);
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = Wide(dir_ / ("missing" + std::to_string(i)));
  std::vector<std::thread> deliverers;
  for (std::size_t t = 0; t < kThreads; ++t) {
    deliverers.emplace_back([&, t] {
      _EVENTBUS_CONTEXT own{&bus_, nullptr};
      for (std::size_t i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
        UNICODE_STRING text{static_cast<std::uint16_t>(names[i].size() * 2),
                            static_cast<std::uint16_t>(names[i].size() * 2), names[i].data()};
        EventsTest::FieldEvent request(i % 2 == 0 ? 0x120000E2 : 0x12000459);
        request.Put(F::kTargetFileName, &text);
        (void)actor_->ProcessEvent(&own, &request, 0);
      }
    });
  }
  for (std::thread& deliverer : deliverers) deliverer.join();
  const std::size_t refused = Row(kRefusedRequestsRow) - refusedBefore;
  EXPECT_EQ(refused, names.size() - (FileInfoActor::kMaxHeldRequests - 1));
  gParkReadsOf = 0;
  gParkReadsOf.notify_all();

  const auto thrown = bus_.WaitForThrown(names.size() + 1, TestSupport::kHangBound);
  ASSERT_EQ(thrown.size(), names.size() + 1) << "requests never answered";
  std::map<std::u16string, std::size_t> answers;
  std::size_t answeredRefused = 0;
  for (IEvent* event : thrown) {
    ++answers[Bus::Text(event, F::kTargetFileName)];
    const auto* status = Bus::Field<std::uint32_t>(event, F::kStatus);
    if (status != nullptr && *status == static_cast<std::uint32_t>(FileInfoActor::kRefusedStatus)) ++answeredRefused;
  }
  EXPECT_EQ(answers[name_], 1u);
  for (const std::u16string& name : names) EXPECT_EQ(answers[name], 1u);
  EXPECT_EQ(answeredRefused, refused);
  actor_->Release();
  actor_ = nullptr;
  EXPECT_EQ(bus_.Thrown().size(), names.size() + 1) << "answered twice";
}

}  // namespace
