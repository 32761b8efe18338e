// The code-signing information actor on a bus stand-in: its answers for files signed in each way through
// the code-signing stand-in, its error answers, files that a user links, swaps, grows or shortens, its
// worker's queue, and reads that never return.

#include "Source/Actors/SignInfo/SignInfoActor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Events/Typed/EventClasses.h"
#include "Platform/Clock/Clock.h"
#include "Source/Core/Files/BoundedRead.h"
#include "Source/Core/Files/LeaseWaits.h"
#include "Source/Core/Files/PathWalk.h"
#include "Source/Core/Statistics/LossCounter.h"
#include "Tests/CoreUtils/LoggingTestSupport.h"
#include "Tests/Platform/CodeSigning/SigningFixture.h"
#include "Tests/Source/Actors/SignInfo/FileDigest.h"
#include "Tests/Source/Core/Events/FieldEvent.h"
#include "Tests/Source/EventSources/ThrownEvents.h"
#include "Tests/Support/FuseServer.h"
#include "Tests/Support/HangBound.h"
#include "Tests/Support/InotifyRace.h"
#include "Tests/Support/LeaseHolder.h"
#include "Tests/Support/ProcessManualClock.h"

// Every pread of this test program passes through here. Reads of the watched file (by inode) are
// counted; the first one runs a test's step right after it returns (the file's owner changing it while
// the actor reads it), and while parking is asked for, each one waits until it is let go.
namespace {
std::atomic<ino_t> gWatched{0};
std::atomic<int> gWatchedReads{0};
std::function<void()> gAfterFirstRead;  // set and cleared while the actor reads nothing
std::atomic<bool> gPark{false};
std::atomic<bool> gParked{false};
}  // namespace

extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  const auto got = static_cast<ssize_t>(syscall(SYS_pread64, fd, buffer, count, offset));
  const int saved = errno;
  struct stat info {};
  if (gWatched.load() != 0 && fstat(fd, &info) == 0 && info.st_ino == gWatched.load()) {
    if (gWatchedReads.fetch_add(1) == 0 && gAfterFirstRead) gAfterFirstRead();
    if (gPark.load()) {
      gParked = true;
      gParked.notify_all();
      gPark.wait(true);
    }
  }
  errno = saved;
  return got;
}

namespace {

using SigningTest::Identity;
using SigningTest::SigningRoot;

constexpr UuidBytes kRequestId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class SignInfoActorTest : public EventSourcesTest::ThrownEventsFixture {
 protected:
  void SetUp() override {
    ThrownEventsFixture::SetUp();
    actor_ = SignInfoActor::initWithContext(nullptr);
    ASSERT_NE(actor_, nullptr);
    handle_ = QVFEventBus::initWithBusComponent(&bus_);
  }
  void TearDown() override {
    Unpark();
    actor_.reset();  // joins the worker
    gWatched = 0;
    gWatchedReads = 0;
    gAfterFirstRead = nullptr;
    handle_.reset();
    ThrownEventsFixture::TearDown();
  }

  // Reads of `path` are counted from now on, and parked while `park` holds.
  static void Watch(const std::string& path, bool park = false) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    gWatchedReads = 0;
    gParked = false;
    gPark = park;
    gWatched = info.st_ino;
  }
  static void Unpark() {
    gPark = false;
    gPark.notify_all();
  }
  // Delivers `request` on a thread of its own, as a bus thread would, once reads of the watched file
  // park: true when the delivering thread came back while the file was being read (reads are let go
  // again otherwise).
  bool DeliveredWhileReading(const std::shared_ptr<QVEvent>& request) {
    auto delivered = std::async(std::launch::async, [&] { actor_->processEvent(request, handle_, 0); });
    const bool reading = TestSupport::Eventually([] { return gParked.load(); });
    const bool back = reading && delivered.wait_for(TestSupport::kPromptBound) == std::future_status::ready;
    if (!back) Unpark();
    return back;
  }

  // A file of `size` bytes in the root, signed as `identity`.
  std::string File(const std::string& name, Identity identity, std::size_t size = 1000) {
    const std::string path = root_.path() + "/" + name;
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7));
    out.close();
    SigningRoot::Sign(path, identity, false);
    return path;
  }
  std::shared_ptr<QVUniversalFields> Fields() {
    auto fields = std::make_shared<QVUniversalFields>();
    fields->setCloudRequestId(kRequestId);
    return fields;
  }
  std::shared_ptr<QVEvent> Plain(const std::string& path) {
    auto request =
        QVEventSignInfoRequestMac::initWithImageFileName({.imageFileName = path, .universalFields = Fields()});
    EXPECT_NE(request, nullptr);
    return request;
  }
  std::shared_ptr<QVEvent> WithContext(const std::string& path, std::uint64_t pid) {
    auto request = QVEventSignInfoRequestWithContextMacV1::initWithImageFileName({
        .imageFileName = path,
        .targetProcessId = QVUInt64Number::numberWithValue(pid),
        .universalFields = Fields(),
    });
    EXPECT_NE(request, nullptr);
    return request;
  }
  // The lines logged so far that let go of a request, each as "<path>: its bus stops".
  static std::vector<std::string> LetGo(const ScopedLogRecording& log) {
    static constexpr std::string_view kLettingGo = "Letting go of the code-signing request for ";
    std::vector<std::string> letGo;
    for (const std::string& text : log.Texts()) {
      if (text.starts_with(kLettingGo)) letGo.push_back(text.substr(kLettingGo.size()));
    }
    return letGo;
  }
  static std::string StoppedBus(const std::string& path) { return path + ": its bus stops"; }

  // Whether anything but the test's own handle holds the bus: a copy of that handle, or a reference of
  // another (a look-up's). The bus's end waits for every holder.
  bool BusHeld() const { return handle_.use_count() > 1 || bus_.references.load() > 1; }

  // The one event the request makes.
  std::shared_ptr<QVEvent> Answer(const std::shared_ptr<QVEvent>& request) {
    actor_->processEvent(request, handle_, 0);
    auto thrown = WaitForThrown(1, TestSupport::kHangBound);
    EXPECT_EQ(thrown.size(), 1u);
    return thrown.empty() ? nullptr : thrown.front();
  }
  // The error answer of a request for `path` (none: the answer carries no name).
  void ExpectErrorAnswer(const std::shared_ptr<QVEvent>& event, const std::optional<std::string>& path,
                         std::optional<std::uint64_t> pid) {
    ASSERT_NE(event, nullptr);
    ASSERT_EQ(event->eventId(), QVEventSignInfoErrorMacV3::kEventId);
    const auto& error = static_cast<const QVEventSignInfoErrorMacV3&>(*event);
    ASSERT_NE(error.status_(), nullptr);
    EXPECT_EQ(error.status_()->value(), 0xC0000001u);
    EXPECT_EQ(error.imageFileName(), path);
    EXPECT_EQ(error.cloudRequestId(), kRequestId);
    ASSERT_NE(error.elapsedSystemTime(), nullptr);
    EXPECT_EQ(error.elapsedSystemTime()->value(), 0);
    ASSERT_NE(error.kernelTime(), nullptr);
    EXPECT_EQ(error.kernelTime()->value(), 0);
    if (pid) {
      ASSERT_NE(error.targetProcessId(), nullptr);
      EXPECT_EQ(error.targetProcessId()->value(), *pid);
    } else {
      EXPECT_EQ(error.targetProcessId(), nullptr);
    }
  }

  // The bound on a read is counted on a clock that moves only when a test moves it.
  Platform::ManualClock& clock_ = Testing::ProcessManualClock();
  Platform::ScopedCurrentClock useClock_{clock_};
  SigningRoot root_;
  std::shared_ptr<SignInfoActor> actor_;
  std::shared_ptr<QVFEventBus> handle_;
};

TEST_F(SignInfoActorTest, FlagsFollowTheValidationOfEachKindOfFile) {
  struct Case {
    const char* name;
    Identity identity;
    bool tamper;
    std::uint32_t flags;
  };
  const Case cases[] = {
      {"platform", Identity::kMaker, false, 0x02040000},   {"second", Identity::kOther, false, 0x02040000},
      {"foreign", Identity::kStranger, false, 0x00040000}, {"unsigned", Identity::kUnsigned, false, 0x00000200},
      {"changed", Identity::kMaker, true, 0x00020000},
  };
  for (const Case& c : cases) {
    // Larger than one 64 KiB chunk, and not a multiple of it.
    const std::string path = File(c.name, c.identity, 3 * SignInfoActor::kChunkSize + 17);
    if (c.tamper) SigningRoot::Tamper(path);
    auto event = Answer(Plain(path));
    ASSERT_NE(event, nullptr) << c.name;
    ASSERT_EQ(event->eventId(), QVEventSignInfoMacV5::kEventId) << c.name;
    const auto& answer = static_cast<const QVEventSignInfoMacV5&>(*event);
    EXPECT_EQ(answer.signInfoFlags()->value(), c.flags) << c.name;
    EXPECT_EQ(answer.imageFileName(), path);
    EXPECT_EQ(answer.sHA256HashData(), Sha256Of(path)) << c.name;
    EXPECT_EQ(answer.sHA1HashData(), std::vector<std::uint8_t>(20, 0));
    EXPECT_EQ(answer.signatureState()->value(), 0);
    EXPECT_EQ(answer.signatureErrorState()->value(), 0);
    EXPECT_EQ(answer.extendedKeyUsages()->value(), 0u);
    EXPECT_EQ(answer.publicKeys()->value(), 0u);
    EXPECT_EQ(answer.publicKey1(), std::nullopt);
    EXPECT_EQ(answer.elapsedSystemTime(), nullptr);
    EXPECT_EQ(answer.kernelTime(), nullptr);
    EXPECT_EQ(answer.cloudRequestId(), kRequestId) << "the answer echoes the request's cloud request id";
  }
}

TEST_F(SignInfoActorTest, TheContextAnswerCarriesTheTargetProcess) {
  const std::string path = File("tool", Identity::kStranger);
  auto event = Answer(WithContext(path, 4242));
  ASSERT_NE(event, nullptr);
  ASSERT_EQ(event->eventId(), QVEventSignInfoWithContextMacV5::kEventId);
  const auto& answer = static_cast<const QVEventSignInfoWithContextMacV5&>(*event);
  EXPECT_EQ(answer.signInfoFlags()->value(), 0x00040000u);
  EXPECT_EQ(answer.targetProcessId()->value(), 4242u);
  EXPECT_EQ(answer.sHA256HashData(), Sha256Of(path));
  EXPECT_EQ(answer.cloudRequestId(), kRequestId);
}

TEST_F(SignInfoActorTest, AFileThatCannotBeHashedGetsTheErrorAnswer) {
  const std::string missing = root_.path() + "/no such file";
  ExpectErrorAnswer(Answer(Plain(missing)), missing, std::nullopt);
  ExpectErrorAnswer(Answer(WithContext(missing, 77)), missing, 77);
  // A directory opens but cannot be read: it is not hashed as empty input.
  const std::string folder = root_.path() + "/folder";
  std::filesystem::create_directory(folder);
  ExpectErrorAnswer(Answer(Plain(folder)), folder, std::nullopt);
  ExpectErrorAnswer(Answer(Plain("")), "", std::nullopt);
  // Neither a FIFO without a writer nor an endless device holds the bus thread: both are refused.
  const std::string fifo = root_.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ExpectErrorAnswer(Answer(Plain(fifo)), fifo, std::nullopt);
  ExpectErrorAnswer(Answer(Plain("/dev/zero")), "/dev/zero", std::nullopt);
}

TEST_F(SignInfoActorTest, APathWithASpaceIsExaminedAsAFilePath) {
  const std::string path = File("with space.bin", Identity::kMaker);
  auto event = Answer(Plain(path));
  ASSERT_NE(event, nullptr);
  ASSERT_EQ(event->eventId(), QVEventSignInfoMacV5::kEventId);
  EXPECT_EQ(static_cast<const QVEventSignInfoMacV5&>(*event).signInfoFlags()->value(), 0x02040000u);
}

TEST_F(SignInfoActorTest, TheHashOfAnEmptyFileIsThatOfEmptyInput) {
  const std::string path = File("empty", Identity::kUnsigned, 0);
  auto hash = SignInfoActor::getSha256Hash(path);
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(hash->begin(), hash->end()), Sha256Of(path));
  EXPECT_EQ(SignInfoActor::getSha256Hash(root_.path() + "/gone").error(),
            (SignInfoActor::Error{SignInfoActor::Error::Case::unableToOpenFile, root_.path() + "/gone"}));
}

TEST_F(SignInfoActorTest, AnotherEventIsLoggedAndIgnored) {
  ScopedLogRecording log;
  auto other = QVEventNetworkAwarenessRundownMacV1::initWithUniversalFields({.universalFields = nullptr});
  ASSERT_NE(other, nullptr);
  actor_->processEvent(other, handle_, 0);
  EXPECT_TRUE(Thrown().empty());
  const auto texts = log.Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "Received unexpected event: QVEventNetworkAwarenessRundownMacV1");
}

// An unsigned file is replaced by a validly signed one (with its record) right after the actor opened
// it. The answer must describe one file: the hash of what was read with the flags of those same bytes,
// never the hash of the unsigned file with the signed file's flags.
TEST_F(SignInfoActorTest, AFileReplacedAfterItWasOpenedIsNotReportedWithTheNewFilesSignature) {
  const std::string path = File("swapped", Identity::kUnsigned, 2000);
  const std::vector<std::uint8_t> unsignedHash = Sha256Of(path);
  const std::string signedFile = File("signed", Identity::kMaker, 3000);
  TestSupport::PinnedToOneCpu pin;
  ASSERT_TRUE(pin.pinned());
  actor_ = SignInfoActor::initWithContext(nullptr);  // its worker on the pinned CPU too
  TestSupport::InotifyRacer racer({.watched = path, .mask = IN_OPEN, .action = [&] {
                                     rename((signedFile + ".qvsig").c_str(), (path + ".qvsig").c_str());
                                     rename(signedFile.c_str(), path.c_str());
                                   }});
  ASSERT_TRUE(racer.Armed());
  auto event = Answer(Plain(path));
  ASSERT_TRUE(racer.Fired());
  ASSERT_NE(event, nullptr);
  ASSERT_EQ(event->eventId(), QVEventSignInfoMacV5::kEventId);
  const auto& answer = static_cast<const QVEventSignInfoMacV5&>(*event);
  EXPECT_EQ(answer.sHA256HashData(), unsignedHash) << "the bytes read are the unsigned file's";
  EXPECT_NE(answer.signInfoFlags()->value(), 0x02040000u) << "the unsigned file's hash reported as signed";
}

// A local user's link, at the name asked about or at a folder above it, to a file only root may read or
// to a signed system program: the answer is the one for a file that cannot be read (the error answer),
// so it carries no digest of the file the link leads to and no signature state of the program. A
// user's link in place of the record beside the user's own copy of a signed program is not followed
// either: that copy is not taken for the signed program.
TEST_F(SignInfoActorTest, AUsersLinkIsAnsweredAsAFileThatCannotBeRead) {
  constexpr uid_t kUser = 65534;
  const std::string system = root_.path() + "/system";
  const std::string user = root_.path() + "/user";
  std::filesystem::create_directories(system);
  ASSERT_EQ(::chmod(system.c_str(), 0700), 0);
  const std::string secret = system + "/secret";
  std::ofstream(secret) << "root only";
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const std::string program = root_.SignedCopy("/bin/true", "system/program", Identity::kMaker, false);
  std::filesystem::create_directories(user);
  std::filesystem::copy_file(program, user + "/copy");
  for (const auto& [link, target] : {std::pair{user + "/secret", secret},
                                     {user + "/program", program},
                                     {user + "/work", system},
                                     {user + "/copy.qvsig", program + ".qvsig"}}) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), kUser, kUser), 0);
  }
  ASSERT_EQ(::chown((user + "/copy").c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chown(user.c_str(), kUser, kUser), 0);

  for (const std::string& path : {user + "/secret", user + "/program", user + "/work/secret", user + "/work/program"}) {
    SCOPED_TRACE(path);
    ExpectErrorAnswer(Answer(Plain(path)), path, std::nullopt);
  }
  auto event = Answer(Plain(user + "/copy"));
  ASSERT_NE(event, nullptr);
  ASSERT_EQ(event->eventId(), QVEventSignInfoMacV5::kEventId);
  EXPECT_EQ(static_cast<const QVEventSignInfoMacV5&>(*event).signInfoFlags()->value(), 0x00020000u)
      << "a record in the user's folder that is a link is no valid signature";
}

// Records beside programs in a folder where every user may add names (sticky, as /tmp is): a record
// made by root or by the program's owner decides the flags; one made by anybody else, whatever it is
// (junk, a valid signature of these very bytes, a link to one, a FIFO), is as if absent, so root's
// program keeps the answer of an unsigned program.
TEST_F(SignInfoActorTest, ARecordCountsOnlyWhenRootOrTheProgramsOwnerMadeIt) {
  constexpr uid_t kUser = 65534;
  root_.SharedFolder("shared");
  const std::string kept = root_.path() + "/kept";
  ASSERT_EQ(::mkdir(kept.c_str(), 0755), 0);
  enum class Record { kNone, kValid, kJunk, kLinkToValid, kFifo };
  struct Case {
    const char* what;
    uid_t programOwner;
    Record record;
    uid_t recordOwner;
    std::uint32_t flags;
  };
  const Case cases[] = {
      {"no record", 0, Record::kNone, 0, SignInfoActor::kFlagsUnsigned},
      {"root's record", 0, Record::kValid, 0, SignInfoActor::kFlagsPlatformSigned},
      {"root's junk", 0, Record::kJunk, 0, SignInfoActor::kFlagsOther},
      {"the owner's record", kUser, Record::kValid, kUser, SignInfoActor::kFlagsPlatformSigned},
      {"the owner's junk", kUser, Record::kJunk, kUser, SignInfoActor::kFlagsOther},
      {"root's record beside a user's program", kUser, Record::kValid, 0, SignInfoActor::kFlagsPlatformSigned},
      {"a stranger's junk", 0, Record::kJunk, kUser, SignInfoActor::kFlagsUnsigned},
      {"a stranger's valid record", 0, Record::kValid, kUser, SignInfoActor::kFlagsUnsigned},
      {"a stranger's link to a valid record", 0, Record::kLinkToValid, kUser, SignInfoActor::kFlagsUnsigned},
      {"a stranger's FIFO", 0, Record::kFifo, kUser, SignInfoActor::kFlagsUnsigned},
      {"another user's record beside a user's program", kUser, Record::kValid, kUser - 1,
       SignInfoActor::kFlagsUnsigned},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "program" + std::to_string(made++);
    const std::string path = File("shared/" + name, Identity::kUnsigned, 2 * SignInfoActor::kChunkSize + 3);
    const std::string record = path + std::string(Platform::CodeSigning::kRecordSuffix);
    switch (c.record) {
      case Record::kNone:
        break;
      case Record::kValid:
        SigningRoot::Sign(path, Identity::kMaker, false);
        break;
      case Record::kJunk:
        std::ofstream(record) << "not a record";
        break;
      case Record::kLinkToValid: {
        const std::string copy = kept + "/" + name;
        std::filesystem::copy_file(path, copy);
        SigningRoot::Sign(copy, Identity::kMaker, false);
        ASSERT_EQ(::symlink((copy + std::string(Platform::CodeSigning::kRecordSuffix)).c_str(), record.c_str()), 0);
        break;
      }
      case Record::kFifo:
        ASSERT_EQ(::mkfifo(record.c_str(), 0644), 0);
        break;
    }
    if (c.record != Record::kNone) ASSERT_EQ(::lchown(record.c_str(), c.recordOwner, c.recordOwner), 0);
    ASSERT_EQ(::chown(path.c_str(), c.programOwner, c.programOwner), 0);
    auto event = Answer(Plain(path));
    ASSERT_NE(event, nullptr);
    ASSERT_EQ(event->eventId(), QVEventSignInfoMacV5::kEventId);
    const auto& answer = static_cast<const QVEventSignInfoMacV5&>(*event);
    EXPECT_EQ(answer.signInfoFlags()->value(), c.flags);
    EXPECT_EQ(answer.sHA256HashData(), Sha256Of(path));
    EXPECT_EQ(SignInfoActor::getSignInfoFlags(path).value_or(0), c.flags) << "the flags alone";
  }
}

// A file too large to hash (a sparse 8 TiB file takes no room), or one its owner changes while the actor
// reads it, gets the error answer at once: never hashed for hours, never a digest of bytes that were
// never the file.
TEST_F(SignInfoActorTest, AFileTooLargeOrChangedWhileItIsReadGetsTheErrorAnswer) {
  constexpr off_t kHuge = off_t{8} << 40;
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> prepare;  // before the request
    std::function<void(const std::string& path)> change;   // after the first chunk is read
  };
  const auto none = [](const std::string&) {};
  const Case cases[] = {
      {"8 TiB", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), kHuge), 0); }, none},
      {"grows to 8 TiB", none, [](const std::string& path) { EXPECT_EQ(::truncate(path.c_str(), kHuge), 0); }},
      {"truncated to the chunk read", none,
       [](const std::string& path) { EXPECT_EQ(::truncate(path.c_str(), 65536), 0); }},
      {"rewritten in place", none,
       [](const std::string& path) {
         const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         EXPECT_EQ(::pwrite(fd, "changed", 7, 100000), 7);
         ::close(fd);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = File("changing", Identity::kMaker, 200000);
    c.prepare(path);
    gAfterFirstRead = [&] { c.change(path); };
    Watch(path);
    ExpectErrorAnswer(Answer(Plain(path)), path, std::nullopt);
    gWatched = 0;
    gAfterFirstRead = nullptr;
  }
}

// While the worker reads a file, the bus thread that delivers requests only queues them; a request
// that finds the queue full is answered at once with the error answer; the queued ones are answered
// once the file has been read.
using SignInfoActorConcurrency = SignInfoActorTest;
TEST_F(SignInfoActorConcurrency, TheBusThreadOnlyQueuesAndAFullQueueIsAnsweredAtOnce) {
  const std::string held = File("held", Identity::kMaker, 200000);
  const std::string small = File("small", Identity::kUnsigned, 100);
  Watch(held, true);
  ASSERT_TRUE(DeliveredWhileReading(Plain(held))) << "the bus thread waits for the file being read";
  for (std::size_t i = 0; i < SignInfoActor::kQueueCapacity; ++i) actor_->processEvent(Plain(small), handle_, 0);
  EXPECT_TRUE(Thrown().empty()) << "queued, not answered on the bus thread";
  const std::string overflow = root_.path() + "/one too many";
  actor_->processEvent(Plain(overflow), handle_, 0);
  auto thrown = Thrown();
  ASSERT_EQ(thrown.size(), 1u);
  ExpectErrorAnswer(thrown.front(), overflow, std::nullopt);

  Unpark();
  thrown = WaitForThrown(1 + SignInfoActor::kQueueCapacity, TestSupport::kHangBound);
  ASSERT_EQ(thrown.size(), 1 + SignInfoActor::kQueueCapacity);
  EXPECT_EQ(static_cast<const QVEventSignInfoMacV5&>(*thrown.front()).sHA256HashData(), Sha256Of(held));
  for (std::size_t i = 1; i < thrown.size(); ++i) {
    ASSERT_EQ(thrown[i]->eventId(), QVEventSignInfoMacV5::kEventId);
    EXPECT_EQ(static_cast<const QVEventSignInfoMacV5&>(*thrown[i]).imageFileName(), small);
  }
}

// The count in the statistics text's row of refused code-signing requests.
std::uint64_t RefusedRow() {
  for (const Statistics::LossRow& row : Statistics::LossRows()) {
    if (row.row == "Code Signing Refused") return row.count;
  }
  ADD_FAILURE() << "no statistics row for refused code-signing requests";
  return 0;
}

// Each bound of the queue (entries for short names, bytes for long ones) refuses the requests past it,
// while the worker reads a file: each is answered at once with the error answer (not examined) and
// counted in the statistics row; the log says once that a burst of refusals began and, once the worker
// makes room again, how many it held. The requests within the bounds are all served.
TEST_F(SignInfoActorConcurrency, EachBoundRefusesPastItAnswersNotExaminedAndCounts) {
  const std::string held = File("held", Identity::kMaker, 200000);
  struct Case {
    const char* what;
    std::size_t nameLength;
  };
  for (const Case& c : {Case{"entries", 40}, Case{"bytes", 16000}}) {
    SCOPED_TRACE(c.what);
    const std::string name = root_.path() + "/" + std::string(c.nameLength, 'n');
    const std::size_t fit =
        std::min(SignInfoActor::kQueueCapacity, SignInfoActor::kQueueBytes / SignInfoActor::bytesOfRequest(name));
    if (c.nameLength > 1000) ASSERT_LT(fit, SignInfoActor::kQueueCapacity) << "the byte bound is not reached";
    ScopedLogRecording log;
    Watch(held, true);
    ASSERT_TRUE(DeliveredWhileReading(Plain(held)));
    const std::uint64_t before = RefusedRow();
    for (std::size_t i = 0; i < fit; ++i) actor_->processEvent(WithContext(name, i), handle_, 0);
    EXPECT_TRUE(Thrown().empty()) << "refused within the bounds";
    constexpr std::size_t kBeyond = 3;
    for (std::size_t i = 0; i < kBeyond; ++i) actor_->processEvent(WithContext(name, 1000 + i), handle_, 0);
    EXPECT_EQ(RefusedRow() - before, kBeyond);
    auto thrown = Thrown();
    ASSERT_EQ(thrown.size(), kBeyond) << "the refused requests are answered at once";
    for (std::size_t i = 0; i < kBeyond; ++i) ExpectErrorAnswer(thrown[i], name, 1000 + i);

    Unpark();
    thrown = WaitForThrown(1 + fit, TestSupport::kHangBound);
    ASSERT_EQ(thrown.size(), 1 + fit);
    EXPECT_EQ(thrown.front()->eventId(), QVEventSignInfoMacV5::kEventId);
    std::vector<std::string> refusals;
    for (const std::string& text : log.Texts()) {
      if (text.find("not examined") != std::string::npos) refusals.push_back(text);
    }
    ASSERT_EQ(refusals.size(), 2u) << testing::PrintToString(refusals);
    EXPECT_TRUE(refusals[0].starts_with("Too many code-signing requests waiting")) << refusals[0];
    EXPECT_TRUE(refusals[1].starts_with("Answered 3 code-signing requests as not examined")) << refusals[1];
  }
}

// Bus workers deliver a burst of requests from four threads at once while the worker reads a file:
// every request gets exactly one answer (the queued ones once the file is read, the refused ones at
// once), and the refused ones are the statistics row's count.
TEST_F(SignInfoActorConcurrency, EveryRequestOfABurstFromFourThreadsGetsExactlyOneAnswer) {
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kPerThread = 100;
  static_assert(kThreads * kPerThread > SignInfoActor::kQueueCapacity);
  const std::string held = File("held", Identity::kMaker, 200000);
  Watch(held, true);
  ASSERT_TRUE(DeliveredWhileReading(Plain(held)));
  const std::uint64_t before = RefusedRow();
  std::vector<std::thread> deliverers;
  for (std::size_t t = 0; t < kThreads; ++t) {
    deliverers.emplace_back([&, t] {
      for (std::size_t i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
        const std::string name = root_.path() + "/missing" + std::to_string(i);
        actor_->processEvent(i % 2 == 0 ? Plain(name) : WithContext(name, i), handle_, 0);
      }
    });
  }
  for (std::thread& deliverer : deliverers) deliverer.join();
  const std::size_t requests = kThreads * kPerThread;
  const std::uint64_t refused = RefusedRow() - before;
  EXPECT_EQ(refused, requests - SignInfoActor::kQueueCapacity);
  Unpark();

  const auto thrown = WaitForThrown(1 + requests, TestSupport::kHangBound);
  ASSERT_EQ(thrown.size(), 1 + requests) << "requests never answered";
  std::map<std::string, std::size_t> answers;
  for (const auto& event : thrown) {
    if (event->eventId() == QVEventSignInfoErrorMacV3::kEventId) {
      ++answers[static_cast<const QVEventSignInfoErrorMacV3&>(*event).imageFileName().value_or("")];
    } else if (event->eventId() == QVEventSignInfoMacV5::kEventId) {
      ++answers[static_cast<const QVEventSignInfoMacV5&>(*event).imageFileName().value_or("")];
    }
  }
  EXPECT_EQ(answers[held], 1u);
  for (std::size_t i = 0; i < requests; ++i) EXPECT_EQ(answers[root_.path() + "/missing" + std::to_string(i)], 1u);
  actor_.reset();  // joins the worker
  EXPECT_TRUE(Thrown().empty()) << "answered twice";
}

// A request from the kernel may name a file with more characters than an answer's text can carry: it
// still gets exactly one answer, the error answer without the name (its cloud request id and target
// process name the request), whether the worker examined it or the queue had no room for it.
TEST_F(SignInfoActorConcurrency, ARequestWhoseNameNoAnswerCanCarryGetsTheErrorAnswerWithoutIt) {
  std::u16string name(20000, u'n');
  name[0] = u'/';
  UNICODE_STRING text{static_cast<std::uint16_t>(name.size() * 2), static_cast<std::uint16_t>(name.size() * 2),
                      name.data()};
  // The request id as a core event holds it: a GUID, its first three parts little-endian.
  std::array<std::uint8_t, 16> requestId;
  std::copy(kRequestId.begin(), kRequestId.end(), requestId.begin());
  std::reverse(requestId.begin(), requestId.begin() + 4);
  std::reverse(requestId.begin() + 4, requestId.begin() + 6);
  std::reverse(requestId.begin() + 6, requestId.begin() + 8);
  _SIZED_BUFFER requestIdBuffer{16, requestId.data()};
  std::uint64_t pid = 42;
  EventsTest::FieldEvent core(QVEventSignInfoRequestWithContextMacV1::kEventId);
  core.Put(13, &text).Put(6, &pid).Put(QVUniversalFields::kCloudRequestIdFieldId, &requestIdBuffer);
  const std::shared_ptr<QVEvent> request = QVEventFactory::wrapEvent(&core);
  ASSERT_NE(request, nullptr);
  ASSERT_EQ(static_cast<const QVEventSignInfoRequestWithContextMacV1&>(*request).imageFileName()->size(), name.size());

  // Served by the worker.
  actor_->processEvent(request, handle_, 0);
  auto thrown = WaitForThrown(1, TestSupport::kHangBound);
  ASSERT_EQ(thrown.size(), 1u) << "never answered";
  ExpectErrorAnswer(thrown[0], {}, 42);

  // Refused: the worker reads a file and the queue is full.
  const std::string held = File("held", Identity::kMaker, 200000);
  Watch(held, true);
  ASSERT_TRUE(DeliveredWhileReading(Plain(held)));
  for (std::size_t i = 0; i < SignInfoActor::kQueueCapacity; ++i) actor_->processEvent(Plain(held), handle_, 0);
  actor_->processEvent(request, handle_, 0);
  thrown = Thrown();
  ASSERT_EQ(thrown.size(), 1u) << "the refused request is not answered";
  ExpectErrorAnswer(thrown[0], {}, 42);
  Unpark();
  EXPECT_EQ(WaitForThrown(1 + SignInfoActor::kQueueCapacity, TestSupport::kHangBound).size(),
            1 + SignInfoActor::kQueueCapacity);
}

// The bus stops (a reload or a stop) while the worker reads a file: the file is given up after the
// chunk being read, the request queued behind it is let go of unread, nothing is answered on the
// stopping bus, and the worker lets go of its handles on the bus, which the bus's end waits for.
// The reads are counted once the queued request was let go of: the worker waits for the large file's
// read to end before it takes the next request (the clock that bounds that wait does not move), so a
// read that went on past the stop has made all its reads by then.
TEST_F(SignInfoActorConcurrency, AStoppingBusIsLetGoOfAfterTheChunkBeingRead) {
  const std::string large = File("large", Identity::kMaker, 8 * SignInfoActor::kChunkSize);
  const std::string queued = File("queued", Identity::kMaker, 100);
  ScopedLogRecording log;
  gAfterFirstRead = [this] { bus_.stopping = true; };
  Watch(large, true);
  ASSERT_TRUE(DeliveredWhileReading(Plain(large)));
  actor_->processEvent(Plain(queued), handle_, 0);
  Unpark();
  const std::vector<std::string> expected = {StoppedBus(large), StoppedBus(queued)};
  ASSERT_TRUE(TestSupport::Eventually([&] { return LetGo(log) == expected; })) << testing::PrintToString(LetGo(log));
  EXPECT_EQ(gWatchedReads.load(), 1) << "read on after the bus stopped";
  EXPECT_TRUE(TestSupport::Eventually([this] { return !BusHeld(); })) << "the worker still holds the stopping bus";
  EXPECT_TRUE(Thrown().empty()) << "answered on a stopping bus";
}

// A file of a FUSE file system whose server answers everything but reads: a read of it waits until the
// test lets reads go or the file system goes.
class SignInfoStalledReadConcurrency : public SignInfoActorTest {
 protected:
  static constexpr std::uint64_t kRealWaitMs = std::chrono::milliseconds(TestSupport::kHangBound).count();

  void SetUp() override {
    SignInfoActorTest::SetUp();
    ASSERT_EQ(BoundedRead::ReadsInFlight(), 0u);
    ASSERT_EQ(::mkdir(mount_.c_str(), 0755), 0);
    fuse_ = std::make_unique<TestSupport::FuseServer>(
        mount_, TestSupport::FuseServer::kAllButReads,
        std::vector<TestSupport::FuseServer::Entry>{{"stalled", std::string(100000, 's')}});
    ASSERT_TRUE(fuse_->Mounted());
  }
  void TearDown() override {
    fuse_.reset();  // every read still waiting fails now
    EXPECT_TRUE(TestSupport::Eventually([] { return BoundedRead::ReadsInFlight() == 0; })) << "a read never ended";
    SignInfoActorTest::TearDown();
  }

  std::string mount_ = root_.path() + "/mnt";
  std::unique_ptr<TestSupport::FuseServer> fuse_;
};

// The worker waits for a read that never returns the bound and no longer: the file gets the answer of a
// file that cannot be read, and the request after it is served.
TEST_F(SignInfoStalledReadConcurrency, AStalledReadIsAnsweredUnreadableAtTheBoundAndTheNextRequestIsServed) {
  const std::string stalled = *fuse_ / "stalled";
  const std::string next = File("next", Identity::kMaker);
  actor_->processEvent(WithContext(stalled, 99), handle_, 0);
  actor_->processEvent(Plain(next), handle_, 0);
  ASSERT_TRUE(fuse_->WaitForHeldReads(1));
  ASSERT_TRUE(clock_.WaitForDeadlineFor(clock_.ContinuousTicks() + SignInfoActor::kReadBound, kRealWaitMs))
      << "the worker does not wait for the read within the bound";
  EXPECT_TRUE(Thrown().empty()) << "answered before the bound";
  clock_.Advance(SignInfoActor::kReadBound);
  const auto thrown = WaitForThrown(2, TestSupport::kHangBound);
  ASSERT_EQ(thrown.size(), 2u);
  ExpectErrorAnswer(thrown[0], stalled, 99);
  ASSERT_EQ(thrown[1]->eventId(), QVEventSignInfoMacV5::kEventId);
  EXPECT_EQ(static_cast<const QVEventSignInfoMacV5&>(*thrown[1]).sHA256HashData(), Sha256Of(next));
}

// A stop (or a reload) while a read is stalled: the actor goes at once; the read holds no handle on the
// bus (a stopping bus waits for its last holder), and once the file system answers it ends on state of
// its own, after the actor, and answers nothing.
TEST_F(SignInfoStalledReadConcurrency, AStopIsNotHeldByAStalledReadThatEndsAfterTheActor) {
  actor_->processEvent(Plain(*fuse_ / "stalled"), handle_, 0);
  ASSERT_TRUE(fuse_->WaitForHeldReads(1));
  auto stop = std::async(std::launch::async, [actor = std::exchange(actor_, nullptr)]() mutable { actor.reset(); });
  const bool prompt = stop.wait_for(TestSupport::kPromptBound) == std::future_status::ready;
  EXPECT_TRUE(prompt) << "the stop waited for the read";
  if (prompt) EXPECT_FALSE(BusHeld()) << "the stalled read holds the bus";
  fuse_->LetReadsGo();
  stop.wait();
  EXPECT_TRUE(TestSupport::Eventually([] { return BoundedRead::ReadsInFlight() == 0; }))
      << "the abandoned read never ended";
  EXPECT_TRUE(Thrown().empty()) << "answered after the actor went";
}

// A reload or a stop begins (the bus stops) while a read is stalled and two requests wait behind it: the
// actor holds the bus neither for the read nor for the requests, so the bus's end waits for nobody. When
// the read is given up at the bound, nothing is answered on the stopped bus, and the requests behind it
// are let go of without their file being opened (an open can stall as a read does).
TEST_F(SignInfoStalledReadConcurrency, AStoppingBusIsHeldNeitherByAStalledReadNorByTheRequestsBehindIt) {
  const std::string stalled = *fuse_ / "stalled";
  const std::string queued = File("queued", Identity::kMaker);
  const PathWalk::Fd opens(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(opens);
  ASSERT_GE(::inotify_add_watch(opens.get(), queued.c_str(), IN_OPEN), 0);
  ScopedLogRecording log;
  actor_->processEvent(Plain(stalled), handle_, 0);
  actor_->processEvent(Plain(queued), handle_, 0);
  actor_->processEvent(WithContext(queued, 7), handle_, 0);
  ASSERT_TRUE(fuse_->WaitForHeldReads(1));
  bus_.stopping = true;
  EXPECT_TRUE(TestSupport::Eventually([this] { return !BusHeld(); })) << "the actor holds the stopping bus";

  ASSERT_TRUE(clock_.WaitForDeadlineFor(clock_.ContinuousTicks() + SignInfoActor::kReadBound, kRealWaitMs));
  clock_.Advance(SignInfoActor::kReadBound);
  const std::vector<std::string> expected = {StoppedBus(stalled), StoppedBus(queued), StoppedBus(queued)};
  EXPECT_TRUE(TestSupport::Eventually([&] { return LetGo(log) == expected; })) << testing::PrintToString(LetGo(log));
  EXPECT_TRUE(Thrown().empty()) << "answered on a stopped bus";
  char event[sizeof(inotify_event) + NAME_MAX + 1];
  EXPECT_LT(::read(opens.get(), event, sizeof event), 0) << "the file of a request of the stopped bus was opened";
}

// A request parked on a lease comes back, once the lease is given back, while the worker is held by a
// stalled read and two requests are queued behind it: it is served next, ahead of them (it has waited
// longest, and holds an open file).
TEST_F(SignInfoStalledReadConcurrency, ARequestBackFromItsLeaseWaitIsServedAheadOfTheQueue) {
  constexpr uid_t kUser = 65534;
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);  // the holder must reach its file
  ASSERT_TRUE(TestSupport::Eventually([] { return Files::LeaseWaits::Waiting() == 0; }));
  const std::string leased = File("leased", Identity::kUnsigned);
  ASSERT_EQ(::chown(leased.c_str(), kUser, kUser), 0);
  const std::string first = File("first", Identity::kMaker);
  const std::string second = File("second", Identity::kUnsigned);
  LeaseHolder holder({leased}, kUser, LeaseHolder::Holds::kNeverGivesBack);

  actor_->processEvent(Plain(leased), handle_, 0);
  ASSERT_TRUE(TestSupport::Eventually([] { return Files::LeaseWaits::Waiting() == 1; })) << "never parked";
  const std::string stalled = *fuse_ / "stalled";
  actor_->processEvent(Plain(stalled), handle_, 0);
  ASSERT_TRUE(fuse_->WaitForHeldReads(1));
  actor_->processEvent(Plain(first), handle_, 0);
  actor_->processEvent(Plain(second), handle_, 0);
  // The lease goes with its holder; the waiting open hands the request back before it counts itself
  // done.
  holder.Kill();
  ASSERT_TRUE(TestSupport::Eventually([] { return Files::LeaseWaits::Waiting() == 0; }));
  EXPECT_TRUE(Thrown().empty());

  ASSERT_TRUE(clock_.WaitForDeadlineFor(clock_.ContinuousTicks() + SignInfoActor::kReadBound, kRealWaitMs));
  clock_.Advance(SignInfoActor::kReadBound);
  const auto thrown = WaitForThrown(4, TestSupport::kHangBound);
  std::vector<std::string> order;
  for (const auto& event : thrown) {
    if (event->eventId() == QVEventSignInfoErrorMacV3::kEventId) {
      order.push_back("error " + static_cast<const QVEventSignInfoErrorMacV3&>(*event).imageFileName().value_or(""));
    } else if (event->eventId() == QVEventSignInfoMacV5::kEventId) {
      order.push_back(static_cast<const QVEventSignInfoMacV5&>(*event).imageFileName().value_or(""));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"error " + stalled, leased, first, second}));
}

}  // namespace
