#include "Platform/CodeSigning/CodeSigning.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "Platform/CodeSigning/SignatureRecord.h"
#include "Platform/Process/Process.h"
#include "Tests/Platform/CodeSigning/SigningFixture.h"
#include "Tests/Support/FuseServer.h"
#include "Tests/Support/HangBound.h"
#include "Tests/Support/LeaseHolder.h"
#include "Tests/Support/SwapAfterOpen.h"

namespace {

using namespace Platform::CodeSigning;
using SigningTest::Identity;

constexpr const char* kMakerRequirement = "anchor apple generic and certificate leaf[subject.OU] = \"Q7V2M9K4R8\"";

Requirement Maker() { return Requirement::FromString(kMakerRequirement).value(); }

class CodeSigningTest : public ::testing::Test {
 protected:
  std::string Program(const std::string& name, Identity identity, bool runtime) {
    return root_.SignedCopy("/bin/true", name, identity, runtime);
  }
  SigningTest::SigningRoot root_;
};

TEST_F(CodeSigningTest, EachIdentityAgainstTheMakersRequirement) {
  struct Case {
    const char* name;
    Identity identity;
    bool runtime;
    OSStatus status;
    std::optional<std::uint32_t> flags;
  };
  const Case cases[] = {
      {"maker with runtime", Identity::kMaker, true, errSecSuccess, kSecCodeSignatureRuntime},
      {"maker without runtime", Identity::kMaker, false, errSecSuccess, 0u},
      {"other unit", Identity::kOther, true, errSecCSReqFailed, kSecCodeSignatureRuntime},
      {"untrusted anchor claiming the unit", Identity::kStranger, true, errSecCSReqFailed, kSecCodeSignatureRuntime},
      {"unsigned", Identity::kUnsigned, false, errSecCSUnsigned, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto code = StaticCode::AtPath(Program(c.name, c.identity, c.runtime));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(code->CheckValidity(Maker()), c.status);
    EXPECT_EQ(code->Flags(), c.flags);
  }
}

TEST_F(CodeSigningTest, AnchorOnlyRequirementAcceptsAnyUnitOfTheAnchor) {
  const auto anchorOnly = Requirement::FromString("anchor apple generic").value();
  EXPECT_EQ(StaticCode::AtPath(Program("other", Identity::kOther, true))->CheckValidity(anchorOnly), errSecSuccess);
  EXPECT_EQ(StaticCode::AtPath(Program("stranger", Identity::kStranger, true))->CheckValidity(anchorOnly),
            errSecCSReqFailed);
}

TEST_F(CodeSigningTest, AChangedByteOrRecordIsAnInvalidSignature) {
  const std::string tampered = Program("tampered", Identity::kMaker, true);
  SigningTest::SigningRoot::Tamper(tampered);
  EXPECT_EQ(StaticCode::AtPath(tampered)->CheckValidity(Maker()), errSecCSSignatureFailed);

  // Flags raised in the record after signing: the signature covers them.
  const std::string raised = Program("raised", Identity::kMaker, false);
  std::ifstream in(raised + ".qvsig", std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto record = DecodeRecord(bytes);
  ASSERT_TRUE(record.has_value());
  record->flags = kSecCodeSignatureRuntime;
  const auto encoded = EncodeRecord(*record);
  std::ofstream(raised + ".qvsig", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(encoded.data()), static_cast<std::streamsize>(encoded.size()));
  EXPECT_EQ(StaticCode::AtPath(raised)->CheckValidity(Maker()), errSecCSSignatureFailed);

  // A record that does not parse: no flags, and not a valid signature.
  const std::string garbled = Program("garbled", Identity::kUnsigned, false);
  std::ofstream(garbled + ".qvsig") << "not a record";
  auto code = StaticCode::AtPath(garbled);
  EXPECT_EQ(code->Flags(), std::nullopt);
  EXPECT_EQ(code->CheckValidity(Maker()), errSecCSSignatureFailed);
}

TEST_F(CodeSigningTest, WithoutTheAnchorUnderTheRootNothingChains) {
  const std::string program = Program("maker", Identity::kMaker, true);
  std::filesystem::remove(root_.path() + "/Library/QV/CodeSigning/TrustAnchor.pem");
  EXPECT_EQ(StaticCode::AtPath(program)->CheckValidity(Maker()), errSecCSReqFailed);
}

// A code its caller opened, handed over with the record the caller opened beside it (or the errno of
// that open): the record decides as one looked up by name does, and a check of the bytes the caller read
// holds only for exactly the signed bytes.
TEST_F(CodeSigningTest, ACodeOpenedByItsCallerIsJudgedByTheRecordItHandsOver) {
  const std::string program = Program("signed", Identity::kMaker, true);
  std::ifstream in(program, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ContentDigest read{bytes.size(), {}};
  ASSERT_EQ(EVP_Digest(bytes.data(), bytes.size(), read.sha256.data(), nullptr, EVP_sha256(), nullptr), 1);
  ContentDigest otherBytes = read;
  otherBytes.sha256[0] ^= 1;
  ContentDigest otherSize = read;
  ++otherSize.size;
  struct Case {
    const char* what;
    int recordError;  // 0: the record is opened
    ContentDigest content;
    OSStatus status;
  };
  const Case cases[] = {
      {"the signed bytes", 0, read, errSecSuccess},
      {"other bytes", 0, otherBytes, errSecCSSignatureFailed},
      {"another size", 0, otherSize, errSecCSSignatureFailed},
      {"no record", ENOENT, read, errSecCSUnsigned},
      {"a link in the record's place", ELOOP, read, errSecCSSignatureFailed},
      {"a FIFO or a device in the record's place", EINVAL, read, errSecCSSignatureFailed},
      {"out of descriptors", EMFILE, read, errSecCSInternalError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int file = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    std::expected<int, int> record = std::unexpected(c.recordError);
    if (c.recordError == 0) record = ::open((program + ".qvsig").c_str(), O_RDONLY | O_CLOEXEC);
    auto code = StaticCode::OfOpenFile(file, record, program);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(code->CheckValidity(Maker(), c.content), c.status);
    EXPECT_EQ(code->Flags().has_value(), c.recordError == 0);
  }
}

// Programs in a folder where every user may add names (sticky, as /tmp is), with records beside them
// made by root, by the program's owner or by another user.
class CodeSigningRecordOwner : public CodeSigningTest {
 protected:
  static constexpr uid_t kUser = 65534;
  static constexpr uid_t kOtherUser = 65533;

  void SetUp() override { ASSERT_EQ(::mkdir(kept_.c_str(), 0755), 0); }

  enum class Record { kNone, kValid, kJunk, kLinkToValid, kFifo };
  // An unsigned copy of /bin/true named `name` in the shared folder, owned by `programOwner`, with a
  // record of kind `record` beside it owned by `recordOwner`. A valid record is the maker's signature of
  // exactly these bytes; a link leads to such a record kept in a root folder.
  std::string Planted(const std::string& name, uid_t programOwner, Record record, uid_t recordOwner) {
    const std::string program = Program("shared/" + name, Identity::kUnsigned, true);
    const std::string beside = program + std::string(kRecordSuffix);
    switch (record) {
      case Record::kNone:
        break;
      case Record::kValid:
        SigningTest::SigningRoot::Sign(program, Identity::kMaker, true);
        break;
      case Record::kJunk:
        std::ofstream(beside) << "not a record";
        break;
      case Record::kLinkToValid:
        EXPECT_EQ(
            ::symlink(Program("kept/" + name, Identity::kMaker, true).append(kRecordSuffix).c_str(), beside.c_str()),
            0);
        break;
      case Record::kFifo:
        EXPECT_EQ(::mkfifo(beside.c_str(), 0644), 0);
        break;
    }
    if (record != Record::kNone) EXPECT_EQ(::lchown(beside.c_str(), recordOwner, recordOwner), 0);
    EXPECT_EQ(::chown(program.c_str(), programOwner, programOwner), 0);
    return program;
  }

  // The program's verdict and flags as the descriptor route gives them: the record opened beside the
  // program from the folder's descriptor, both handed over.
  std::pair<OSStatus, std::optional<std::uint32_t>> ThroughTheFolder(const std::string& name) {
    const int folder = ::open(shared_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int file = ::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat program {};
    EXPECT_EQ(::fstat(file, &program), 0);
    int leased = -1;
    auto record = OpenRecordBeside(folder, name, program.st_uid, &leased);
    EXPECT_EQ(leased, -1);
    ::close(folder);
    auto code = StaticCode::OfOpenFile(file, record, shared_ + "/" + name);
    if (!code) return {code.error(), std::nullopt};
    return {code->CheckValidity(Maker()), code->Flags()};
  }

  const std::string shared_ = root_.SharedFolder("shared");
  const std::string kept_ = root_.path() + "/kept";
};

// A record counts only when root or the program's owner made it; anybody else's, whatever it holds
// (a valid signature of these very bytes, junk, a link to a valid record, a FIFO), is answered as no
// record at all, by name and through the folder's descriptor alike.
TEST_F(CodeSigningRecordOwner, ARecordSpeaksForAProgramOnlyWhenRootOrTheProgramsOwnerMadeIt) {
  struct Case {
    const char* what;
    uid_t programOwner;
    Record record;
    uid_t recordOwner;
    OSStatus status;
  };
  const Case cases[] = {
      {"no record", 0, Record::kNone, 0, errSecCSUnsigned},
      {"root's record", 0, Record::kValid, 0, errSecSuccess},
      {"root's junk", 0, Record::kJunk, 0, errSecCSSignatureFailed},
      {"the owner's record", kUser, Record::kValid, kUser, errSecSuccess},
      {"the owner's junk", kUser, Record::kJunk, kUser, errSecCSSignatureFailed},
      {"the owner's link", kUser, Record::kLinkToValid, kUser, errSecCSSignatureFailed},
      {"root's record beside a user's program", kUser, Record::kValid, 0, errSecSuccess},
      {"a stranger's valid record beside root's program", 0, Record::kValid, kUser, errSecCSUnsigned},
      {"a stranger's junk beside root's program", 0, Record::kJunk, kUser, errSecCSUnsigned},
      {"a stranger's link to a valid record", 0, Record::kLinkToValid, kUser, errSecCSUnsigned},
      {"a stranger's FIFO", 0, Record::kFifo, kUser, errSecCSUnsigned},
      {"another user's record beside a user's program", kUser, Record::kValid, kOtherUser, errSecCSUnsigned},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "program" + std::to_string(made++);
    const std::string program = Planted(name, c.programOwner, c.record, c.recordOwner);
    const bool counts = c.status == errSecSuccess || c.status == errSecCSSignatureFailed;
    const std::optional<std::uint32_t> flags =
        c.status == errSecSuccess ? std::optional<std::uint32_t>(kSecCodeSignatureRuntime) : std::nullopt;
    auto byName = StaticCode::AtPath(program);
    ASSERT_TRUE(byName.has_value());
    EXPECT_EQ(byName->CheckValidity(Maker()), c.status) << "by name";
    EXPECT_EQ(byName->Flags(), flags) << "by name";
    EXPECT_EQ(ThroughTheFolder(name), std::pair(c.status, flags)) << "through the folder";
    if (c.record == Record::kValid || c.record == Record::kJunk) {
      // A record its caller opened itself, by name: the same rule.
      const int file = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
      std::expected<int, int> record = ::open((program + std::string(kRecordSuffix)).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(*record, 0);
      auto handed = StaticCode::OfOpenFile(file, record, program);
      ASSERT_TRUE(handed.has_value());
      EXPECT_EQ(handed->CheckValidity(Maker()), c.status) << "handed over";
      EXPECT_EQ(handed->Flags().has_value(), counts && c.record == Record::kValid) << "handed over";
    }
  }
}

// A stranger holds a write lease on their record beside root's program and never gives it back: the
// program is answered as unsigned at once, the record is never opened (the lease is not even asked back)
// and no leased entry is handed out to be waited for. The program's owner's leased record is, for
// contrast, opened: its lease is asked back and its entry handed out.
TEST_F(CodeSigningRecordOwner, AStrangersLeasedRecordIsNeitherOpenedNorWaitedFor) {
  const std::string program = Planted("rootsProgram", 0, Record::kJunk, kUser);
  const std::string record = program + std::string(kRecordSuffix);
  const std::string owned = Planted("usersProgram", kUser, Record::kValid, kUser);
  const std::string ownedRecord = owned + std::string(kRecordSuffix);
  LeaseHolder holder({record, ownedRecord}, kUser, LeaseHolder::Holds::kNeverGivesBack);
  ASSERT_EQ(SigningTest::LeaseState(record), "ACTIVE");

  auto byName = StaticCode::AtPath(program);
  ASSERT_TRUE(byName.has_value());
  EXPECT_EQ(byName->CheckValidity(Maker()), errSecCSUnsigned);
  EXPECT_EQ(ThroughTheFolder("rootsProgram"), std::pair(errSecCSUnsigned, std::optional<std::uint32_t>()));
  EXPECT_EQ(SigningTest::LeaseState(record), "ACTIVE") << "the stranger's record was opened";

  const int folder = ::open(shared_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  int leased = -1;
  const auto opened = OpenRecordBeside(folder, "usersProgram", kUser, &leased);
  ::close(folder);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), EWOULDBLOCK);
  struct stat entry {};
  struct stat expected {};
  ASSERT_GE(leased, 0) << "the owner's leased record was not handed out";
  EXPECT_EQ(::fstat(leased, &entry), 0);
  EXPECT_EQ(::stat(ownedRecord.c_str(), &expected), 0);
  EXPECT_EQ(entry.st_ino, expected.st_ino);
  ::close(leased);
  EXPECT_EQ(SigningTest::LeaseState(ownedRecord), "BREAKING");
}

// Root's valid record beside root's program is given to a local user right after it was looked at and
// opened (only root can do that, but the check does not rely on it): the record opened is no longer the
// one whose owner was checked, and is refused, by name and through the folder's descriptor alike.
TEST_F(CodeSigningRecordOwner, ARecordWhoseOwnerChangesBetweenTheLookAndTheOpenIsRefused) {
  for (const bool byName : {true, false}) {
    SCOPED_TRACE(byName ? "by name" : "through the folder");
    const std::string name = byName ? "byName" : "throughTheFolder";
    const std::string program = Planted(name, 0, Record::kValid, 0);
    const std::string record = program + std::string(kRecordSuffix);
    SwapAfterOpen::path = record;  // the open of the entry looked at, through its descriptor
    SwapAfterOpen::then = [&] { EXPECT_EQ(::chown(record.c_str(), kUser, kUser), 0); };
    OSStatus status = errSecSuccess;
    if (byName) {
      auto code = StaticCode::AtPath(program);
      ASSERT_TRUE(code.has_value());
      status = code->CheckValidity(Maker());
    } else {
      status = ThroughTheFolder(name).first;
    }
    EXPECT_TRUE(SwapAfterOpen::path.empty()) << "the record was never opened";
    SwapAfterOpen::path.clear();
    EXPECT_EQ(status, errSecCSSignatureFailed);
  }
}

// A user mounts a file system of their own over the record's name beside root's program (a FUSE server,
// open to root where the system lets users open their mounts to others). Whatever its server says of the
// owner, and however long it takes to say anything, a mount over the name is nobody's record: the program
// is answered as unsigned at once, by name and through the folder's descriptor, and the server is never
// asked (one that answers nothing holds no caller).
TEST_F(CodeSigningRecordOwner, AFileSystemMountedOverTheRecordsNameIsNoRecord) {
  using TestSupport::FuseServer;
  struct Case {
    const char* what;
    FuseServer::Answers answers;
    uid_t owner;  // of the mount's root folder, as its server says
  };
  const Case cases[] = {
      {"a server that says root made it", FuseServer::kAll, 0},
      {"a server that answers nothing", FuseServer::kNothing, kUser},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "mounted" + std::to_string(made++);
    const std::string program = Planted(name, 0, Record::kNone, 0);
    const std::string record = program + std::string(kRecordSuffix);
    ASSERT_EQ(::mkdir(record.c_str(), 0755), 0);
    ASSERT_EQ(::chown(record.c_str(), kUser, kUser), 0);
    FuseServer server(record, c.answers, {}, c.owner, /*othersMayEnter=*/true);
    ASSERT_TRUE(server.Mounted());
    auto looked = std::async(std::launch::async, [&] {
      auto code = StaticCode::AtPath(program);
      const OSStatus byName = code ? code->CheckValidity(Maker()) : code.error();
      return std::pair(byName, ThroughTheFolder(name).first);
    });
    ASSERT_TRUE(server.ReadyWithoutWaiting(looked)) << "held by the server of the mount";
    EXPECT_EQ(looked.get(), std::pair(errSecCSUnsigned, errSecCSUnsigned));
  }
}

// Root signs a program in a folder where every user may add names. Before the record is written a user
// plants, under the names a signer of this process could stage it at, a link to a file of root's and a
// file of their own: root's file is never written through the link, and the record that takes the
// program's record name is root's own, the maker's valid signature, not the user's planted file (which
// would be a stranger's record, and leave the program unsigned).
TEST_F(CodeSigningRecordOwner, SigningInASharedFolderWritesNothingAUserPlantedThere) {
  const std::string victim = kept_ + "/precious";
  std::ofstream(victim) << "precious";
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link planted" : "a file planted");
    const std::string program = Program(link ? "shared/linked" : "shared/filed", Identity::kUnsigned, true);
    const std::string record = program + std::string(kRecordSuffix);
    const std::string staged = record + ".tmp" + std::to_string(::getpid());
    if (link) {
      ASSERT_EQ(::symlink(victim.c_str(), staged.c_str()), 0);
    } else {
      std::ofstream(staged) << "planted";
    }
    ASSERT_EQ(::lchown(staged.c_str(), kUser, kUser), 0);
    SigningTest::SigningRoot::Sign(program, Identity::kMaker, true);
    std::ifstream kept(victim);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(kept), {}) == "precious") << "written through the link";
    struct stat made {};
    ASSERT_EQ(::lstat(record.c_str(), &made), 0);
    EXPECT_TRUE(S_ISREG(made.st_mode));
    EXPECT_EQ(made.st_uid, 0u) << "the record is the planted file";
    auto code = StaticCode::AtPath(program);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(code->CheckValidity(Maker()), errSecSuccess);
  }
}

TEST(CodeSigningRequirement, ParsesTheAnchorAndLeafUnitForms) {
  struct Case {
    const char* text;
    bool valid;
    std::optional<std::string> unit;
  };
  const Case cases[] = {
      {kMakerRequirement, true, "Q7V2M9K4R8"},
      {"anchor apple generic", true, std::nullopt},
      {"  anchor apple generic and certificate leaf[subject.OU]=ABC  ", true, "ABC"},
      {"anchor apple", true, std::nullopt},
      {"anchor apple and certificate leaf[subject.OU] = X", false, std::nullopt},
      {"anchor applesauce", false, std::nullopt},
      {"anchor apple generic or certificate leaf[subject.OU] = \"X\"", false, std::nullopt},
      {"anchor apple generic and certificate leaf[subject.OU] = ", false, std::nullopt},
      {"anchor apple generic and certificate leaf[subject.OU] = \"A\"B\"", false, std::nullopt},
      {"identifier com.example", false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto requirement = Requirement::FromString(c.text);
    EXPECT_EQ(requirement.has_value(), c.valid) << c.text;
    if (!requirement) {
      EXPECT_EQ(requirement.error(), errSecCSReqInvalid) << c.text;
    } else {
      EXPECT_EQ(requirement->leafOrganizationalUnit, c.unit) << c.text;
    }
  }
}

TEST(CodeSigningRecord, RoundTripsAndRefusesEveryTruncation) {
  SignatureRecord record{kSecCodeSignatureRuntime, {{1, 2, 3}, {4}}, {9, 8, 7, 6}, 0x0102030405060708u, {}};
  record.fileDigest.fill(0xAB);
  const auto bytes = EncodeRecord(record);
  auto decoded = DecodeRecord(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->flags, record.flags);
  EXPECT_EQ(decoded->fileSize, record.fileSize);
  EXPECT_EQ(decoded->fileDigest, record.fileDigest);
  EXPECT_EQ(decoded->chain, record.chain);
  EXPECT_EQ(decoded->signature, record.signature);
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    EXPECT_FALSE(DecodeRecord(std::span(bytes.data(), length)).has_value()) << length;
  }
  auto longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(DecodeRecord(longer).has_value()) << "trailing bytes";
  EXPECT_FALSE(DecodeRecord(EncodeRecord({0, {}, {1}})).has_value()) << "no certificate";
  EXPECT_FALSE(DecodeRecord(EncodeRecord({0, {{1}}, {}})).has_value()) << "no signature";
}

// Runs `look` on a thread of its own; a look still running after a minute fails the test, which then
// ends the process (the thread cannot be stopped).
template <class Look>
auto Bounded(const char* what, Look look) {
  auto result = std::async(std::launch::async, look);
  if (result.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    std::fprintf(stderr, "%s: still running after a minute\n", what);
    std::_Exit(1);
  }
  return result.get();
}

// A program extended with zeros to a terabyte (sparse, so it takes no room) beside the record of a
// program the maker signed: the check refuses it without reading it, and likewise beside a record whose
// size was changed to match (its signature no longer holds).
TEST_F(CodeSigningTest, NoMoreOfAFileIsReadThanItsSignerSigned) {
  const std::string signedProgram = Program("signed", Identity::kMaker, true);
  const std::string huge = Program("huge", Identity::kUnsigned, false);
  constexpr std::uint64_t kTerabyte = std::uint64_t{1} << 40;
  ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(kTerabyte)), 0);
  std::filesystem::copy_file(signedProgram + ".qvsig", huge + ".qvsig");
  auto code = StaticCode::AtPath(huge);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(Bounded("a copied record", [&] { return code->CheckValidity(Maker()); }), errSecCSSignatureFailed);

  std::ifstream in(signedProgram + ".qvsig", std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto record = DecodeRecord(bytes);
  ASSERT_TRUE(record.has_value());
  record->fileSize = kTerabyte;
  const auto doctored = EncodeRecord(*record);
  std::ofstream(huge + ".qvsig", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(doctored.data()), static_cast<std::streamsize>(doctored.size()));
  EXPECT_EQ(Bounded("a record doctored to the size", [&] { return code->CheckValidity(Maker()); }),
            errSecCSSignatureFailed);
}

// With every descriptor in use, neither the running program's code nor a signed code can be checked:
// that is said (errSecCSInternalError), not taken for "no code", "unsigned" or "invalid".
TEST_F(CodeSigningTest, OutOfDescriptorsACheckCannotBeMadeRatherThanFails) {
  auto code = StaticCode::AtPath(Program("signed", Identity::kMaker, true));
  ASSERT_TRUE(code.has_value());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
  }
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  const OSStatus checked = code->CheckValidity(Maker());
  const auto self = StaticCode::Self();
  const OSStatus own = self ? errSecSuccess : self.error();
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(checked, errSecCSInternalError);
  EXPECT_EQ(own, errSecCSInternalError);
  EXPECT_EQ(code->CheckValidity(Maker()), errSecSuccess) << "and checks again once descriptors are free";
}

// A check abandoned before or while it reads gives up instead of reading on.
TEST_F(CodeSigningTest, AnAbandonedCheckGivesUp) {
  auto code = StaticCode::AtPath(Program("signed", Identity::kMaker, true));
  ASSERT_TRUE(code.has_value());
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  code->abandonWhen(abandoned);
  EXPECT_EQ(code->CheckValidity(Maker()), errSecSuccess);
  abandoned->store(true);
  EXPECT_EQ(code->CheckValidity(Maker()), errSecCSInternalError);
}

// True once `pid` runs `program` and sleeps in it. A process is switched to a new program before the
// exec has laid out its memory: an identity taken in between names neither program.
bool SleepsIn(pid_t pid, const std::string& program) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream stat(proc + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  std::error_code error;
  return std::filesystem::read_symlink(proc + "/exe", error) == program && close != std::string::npos &&
         close + 2 < text.size() && text[close + 2] == 'S';
}

// Waits until `pid` sleeps in `program`; false at the hang bound.
bool SoonSleepsIn(pid_t pid, const std::string& program) {
  const auto deadline = std::chrono::steady_clock::now() + TestSupport::kHangBound;
  while (!SleepsIn(pid, program)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A process's code is the executable it runs, and only while the pid names the process that was meant.
TEST_F(CodeSigningTest, ProcessCodeIsItsExecutableGuardedByStartTime) {
  const std::string sleeper = root_.SignedCopy("/bin/sleep", "sleeper", Identity::kMaker, true);
  // An absolute program path is taken under the root prefix.
  auto child = Platform::Process::Child::Spawn({"/sleeper", "30"});
  ASSERT_TRUE(child.has_value());
  const pid_t pid = (*child)->Pid();
  ASSERT_TRUE(SoonSleepsIn(pid, sleeper)) << "the program never started";
  std::optional<ProcessIdentity> identity = IdentityOfProcess(pid);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->startTime, ProcessStartTime(pid));
  auto code = StaticCode::ForProcess(pid, *identity);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code->path(), sleeper);
  EXPECT_EQ(code->CheckValidity(Maker()), errSecSuccess);
  ProcessIdentity later = *identity;
  ++later.startTime;
  EXPECT_EQ(StaticCode::ForProcess(pid, later).error(), errSecCSNoSuchCode) << "another process's start time";
  (*child)->Terminate();
  (void)(*child)->Wait();
  EXPECT_EQ(StaticCode::ForProcess(pid, *identity).error(), errSecCSNoSuchCode) << "the process is gone";

  auto self = StaticCode::Self();
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->CheckValidity(Maker()), errSecCSUnsigned) << "the test program is not signed";
}

// Once a process has exec'd another program, its identity from before names no code, even though the
// pid and start time are the same.
TEST_F(CodeSigningTest, AProcessThatExecdSinceNamesNoCode) {
  const std::string sleeper = root_.SignedCopy("/bin/sleep", "sleeper", Identity::kMaker, true);
  const std::string shell = root_.SignedCopy("/bin/sh", "shell", Identity::kUnsigned, false);
  const std::string flag = root_.path() + "/exec-now";
  // An absolute program path is taken under the root prefix.
  auto child = Platform::Process::Child::Spawn(
      {"/shell", "-c", "while [ ! -e \"$0\" ]; do sleep 0.01; done; exec \"$1\" 30", flag, sleeper});
  ASSERT_TRUE(child.has_value());
  const pid_t pid = (*child)->Pid();
  // The identity from before is the shell's, laid out: one taken while the spawn's exec is still under
  // way has no layout, and names no code whether or not an exec is told apart.
  ASSERT_TRUE(SoonSleepsIn(pid, shell)) << "the shell never started";
  const auto before = IdentityOfProcess(pid);
  ASSERT_TRUE(before.has_value());
  std::ofstream(flag).put('x');
  ASSERT_TRUE(SoonSleepsIn(pid, sleeper)) << "the shell never exec'd";
  const auto after = IdentityOfProcess(pid);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->startTime, before->startTime);
  EXPECT_EQ(StaticCode::ForProcess(pid, *before).error(), errSecCSNoSuchCode);
  auto now = StaticCode::ForProcess(pid, *after);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->path(), sleeper);
  (*child)->Terminate();
  (void)(*child)->Wait();
}

// A process that connected as an unsigned program and then exec'd a signed one must not pass for the
// signed one. Without address randomisation (a personality any process may take for itself) an unsigned
// copy of a signed program, started from a path as long as the signed one's, is laid out exactly like it:
// the identity taken from the copy must still name no code in the process running the signed program.
TEST_F(CodeSigningTest, AnUnsignedCopyLaidOutLikeTheSignedProgramIsToldApart) {
  const std::string signedSleeper = root_.SignedCopy("/bin/sleep", "sleeper", Identity::kMaker, true);
  const std::string copy = root_.SignedCopy("/bin/sleep", "sleepex", Identity::kUnsigned, false);
  ASSERT_EQ(signedSleeper.size(), copy.size());
  root_.SignedCopy("/usr/bin/setarch", "setarch", Identity::kUnsigned, false);
  const auto run = [&](const std::string& program) {
    // The program name comes first in its arguments: the same for both, so both stacks are alike.
    return Platform::Process::Child::Spawn({"/setarch", "x86_64", "-R", program, "30"});
  };
  auto unsignedChild = run(copy);
  auto signedChild = run(signedSleeper);
  ASSERT_TRUE(unsignedChild.has_value());
  ASSERT_TRUE(signedChild.has_value());
  const pid_t unsignedPid = (*unsignedChild)->Pid();
  const pid_t signedPid = (*signedChild)->Pid();
  ASSERT_TRUE(SoonSleepsIn(unsignedPid, copy) && SoonSleepsIn(signedPid, signedSleeper))
      << "the programs never started";
  auto copied = IdentityOfProcess(unsignedPid);
  auto original = IdentityOfProcess(signedPid);
  ASSERT_TRUE(copied.has_value());
  ASSERT_TRUE(original.has_value());
  // The connecting process's identity as the signed program would show it after an exec: pid and start
  // time stay, only what tells the programs apart may differ.
  ProcessIdentity beforeExec = *copied;
  beforeExec.startTime = original->startTime;
  auto judged = StaticCode::ForProcess(signedPid, beforeExec);
  ASSERT_FALSE(judged.has_value()) << "the unsigned program's identity names the signed program's code";
  EXPECT_EQ(judged.error(), errSecCSNoSuchCode);
  auto itself = StaticCode::ForProcess(signedPid, *original);
  ASSERT_TRUE(itself.has_value());
  EXPECT_EQ(itself->CheckValidity(Maker()), errSecSuccess);
  for (auto* child : {&*unsignedChild, &*signedChild}) {
    (*child)->Terminate();
    (void)(*child)->Wait();
  }
}

// A code found by its path (a file's, or a process's executable's) is judged by the one record that sat
// beside it when it was found: both its flags and its verdict come from that record, however the name
// changes afterwards. The owner of a program in a folder of their own may rename records there at will;
// were the record looked up by name for each question, a program the maker signed without the runtime
// flag would show the runtime flag of one record (the maker's signature of other bytes) and pass the
// check of the signature with its own record, as a client check asks one, then the other.
TEST_F(CodeSigningTest, ACodeFoundByPathIsJudgedByTheOneRecordBesideItThen) {
  const std::string sleeper = root_.SignedCopy("/bin/sleep", "sleeper", Identity::kMaker, false);
  const std::string record = sleeper + std::string(kRecordSuffix);
  const std::string own = record + ".own";
  ASSERT_EQ(::rename(record.c_str(), own.c_str()), 0);
  // The maker's signature, with the runtime flag, of other bytes.
  const std::string other = Program("other", Identity::kMaker, true) + std::string(kRecordSuffix);
  auto child = Platform::Process::Child::Spawn({"/sleeper", "30"});
  ASSERT_TRUE(child.has_value());
  const pid_t pid = (*child)->Pid();
  ASSERT_TRUE(SoonSleepsIn(pid, sleeper)) << "the program never started";
  const auto identity = IdentityOfProcess(pid);
  ASSERT_TRUE(identity.has_value());
  const std::pair<const char*, std::function<std::expected<StaticCode, OSStatus>()>> finders[] = {
      {"at its path", [&] { return StaticCode::AtPath(sleeper); }},
      {"of its process", [&] { return StaticCode::ForProcess(pid, *identity); }},
  };
  for (const auto& [what, find] : finders) {
    SCOPED_TRACE(what);
    std::filesystem::copy_file(other, record, std::filesystem::copy_options::overwrite_existing);
    // Once the record beside it was opened for the first time, the program's own record takes its name.
    SwapAfterOpen::path = record;
    SwapAfterOpen::then = [&] {
      std::filesystem::copy_file(own, record + ".next", std::filesystem::copy_options::overwrite_existing);
      EXPECT_EQ(::rename((record + ".next").c_str(), record.c_str()), 0);
    };
    auto code = find();
    ASSERT_TRUE(code.has_value());
    const std::optional<std::uint32_t> flags = code->Flags();
    const OSStatus status = code->CheckValidity(Maker());
    EXPECT_TRUE(SwapAfterOpen::path.empty()) << "the record was never opened";
    SwapAfterOpen::path.clear();
    EXPECT_EQ(flags, std::optional<std::uint32_t>(kSecCodeSignatureRuntime));
    EXPECT_EQ(status, errSecCSSignatureFailed) << "the flags of one record, the verdict of another";
  }
  (*child)->Terminate();
  (void)(*child)->Wait();
}

}  // namespace

// Code examined for a path anyone may name: a FIFO (as the file or as its record) would hold the caller
// in open() until some writer came, and a device such as /dev/zero would be read for ever once a valid
// record copied from a signed program sat beside it. Each look must come back on its own.
TEST_F(CodeSigningTest, AFifoOrADeviceNeverHoldsTheCaller) {
  const std::string plain = Program("plain", Identity::kUnsigned, false);
  const std::string fifoRecord = plain + ".qvsig";
  ASSERT_EQ(::mkfifo(fifoRecord.c_str(), 0600), 0);
  const std::string fifo = root_.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string device = root_.path() + "/zero";
  ASSERT_EQ(::symlink("/dev/zero", device.c_str()), 0);
  const std::string signedProgram = Program("signed", Identity::kMaker, true);
  std::filesystem::copy_file(signedProgram + ".qvsig", device + ".qvsig");

  // Runs `look` on a thread of its own; a look still blocked after the limit fails the test, and the
  // FIFOs are then opened for writing once so that a blocked open() returns.
  auto bounded = [&](const char* what, auto look) {
    auto result = std::async(std::launch::async, look);
    if (result.wait_for(TestSupport::kHangBound) == std::future_status::ready) return result.get();
    ADD_FAILURE() << what << " still blocked at the hang bound";
    for (const std::string& path : {fifoRecord, fifo}) {
      const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    if (result.wait_for(TestSupport::kHangBound) != std::future_status::ready) {
      std::fprintf(stderr, "%s: the look never ends (a device read for ever)\n", what);
      std::_Exit(1);  // the thread cannot be stopped; end rather than hang the run
    }
    return result.get();
  };

  const OSStatus beside = bounded("the FIFO beside a file", [&] {
    auto code = StaticCode::AtPath(plain);
    return code ? code->CheckValidity(Maker()) : code.error();
  });
  EXPECT_EQ(beside, errSecCSSignatureFailed) << "a record that is no file is not a valid signature";
  const OSStatus named = bounded("a FIFO named as the code", [&] {
    auto code = StaticCode::AtPath(fifo);
    return code ? code->CheckValidity(Maker()) : code.error();
  });
  EXPECT_EQ(named, errSecCSStaticCodeNotFound);
  const OSStatus zero = bounded("a device with a valid record beside it", [&] {
    auto code = StaticCode::AtPath(device);
    return code ? code->CheckValidity(Maker()) : code.error();
  });
  EXPECT_EQ(zero, errSecCSStaticCodeNotFound);
}
