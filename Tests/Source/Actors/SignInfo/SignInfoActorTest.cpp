// The code-signing information actor on a bus stand-in: its answers for files signed in each way through
// the code-signing stand-in, and its error answers.

#include "Source/Actors/SignInfo/SignInfoActor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Events/Typed/EventClasses.h"
#include "Tests/CoreUtils/LoggingTestSupport.h"
#include "Tests/Platform/CodeSigning/SigningFixture.h"
#include "Tests/Source/EventSources/ThrownEvents.h"
#include "Tests/Support/SwapAfterOpen.h"

namespace {

using SigningTest::Identity;
using SigningTest::SigningRoot;

constexpr UuidBytes kRequestId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::vector<std::uint8_t> Sha256Of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::uint8_t> digest(32);
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

class SignInfoActorTest : public EventSourcesTest::ThrownEventsFixture {
 protected:
  void SetUp() override {
    ThrownEventsFixture::SetUp();
    actor_ = SignInfoActor::initWithContext(nullptr);
    handle_ = QVFEventBus::initWithBusComponent(&bus_);
  }
  void TearDown() override {
    handle_.reset();
    ThrownEventsFixture::TearDown();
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
  // The one event the request makes.
  std::shared_ptr<QVEvent> Answer(const std::shared_ptr<QVEvent>& request) {
    actor_->processEvent(request, handle_, 0);
    auto thrown = Thrown();
    EXPECT_EQ(thrown.size(), 1u);
    return thrown.empty() ? nullptr : thrown.front();
  }
  void ExpectErrorAnswer(const std::shared_ptr<QVEvent>& event, const std::string& path,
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
// it. The answer must describe one file: the hash of what was read with the flags of that same file,
// never the hash of the unsigned file with the signed file's flags.
TEST_F(SignInfoActorTest, AFileReplacedAfterItWasOpenedIsNotReportedWithTheNewFilesSignature) {
  const std::string path = File("swapped", Identity::kUnsigned, 2000);
  const std::vector<std::uint8_t> unsignedHash = Sha256Of(path);
  const std::string signedFile = File("signed", Identity::kMaker, 3000);
  SwapAfterOpen::then = [&] {
    rename((signedFile + ".qvsig").c_str(), (path + ".qvsig").c_str());
    rename(signedFile.c_str(), path.c_str());
  };
  SwapAfterOpen::path = path;
  auto event = Answer(Plain(path));
  SwapAfterOpen::path.clear();
  ASSERT_NE(event, nullptr);
  ASSERT_EQ(event->eventId(), QVEventSignInfoMacV5::kEventId);
  const auto& answer = static_cast<const QVEventSignInfoMacV5&>(*event);
  EXPECT_EQ(answer.sHA256HashData(), unsignedHash) << "the bytes read are the unsigned file's";
  EXPECT_NE(answer.signInfoFlags()->value(), 0x02040000u) << "the unsigned file's hash reported as signed";
}

}  // namespace
