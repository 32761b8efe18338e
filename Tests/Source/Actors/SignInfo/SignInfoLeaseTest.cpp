// The code-signing actor and files whose owner holds a write lease on them (on the file itself or on
// its signature record): a holder who gives the lease back is read as if there were none, one who never
// does only delays the answer to the kernel's break time, and many leased files neither hold the
// actor's queue nor use up the reads in flight that other files need.

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "Events/Typed/EventClasses.h"
#include "Platform/Clock/Clock.h"
#include "Source/Actors/SignInfo/SignInfoActor.h"
#include "Source/Core/Files/BoundedRead.h"
#include "Source/Core/Files/LeaseWaits.h"
#include "Tests/CoreUtils/LoggingTestSupport.h"
#include "Tests/Platform/CodeSigning/SigningFixture.h"
#include "Tests/Source/Actors/SignInfo/FileDigest.h"
#include "Tests/Source/EventSources/ThrownEvents.h"
#include "Tests/Support/HangBound.h"
#include "Tests/Support/LeaseHolder.h"
#include "Tests/Support/ProcessManualClock.h"

namespace {

using Clock = std::chrono::steady_clock;
using Files::LeaseWaits;
using Holds = LeaseHolder::Holds;
using SigningTest::Identity;
using SigningTest::SigningRoot;

constexpr uid_t kUser = 65534;
constexpr UuidBytes kRequestId{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
// Far below the kernel's lease-break-time (45 s): an answer within it did not wait for the kernel to
// take a lease away.
constexpr std::chrono::seconds kLongBeforeTheBreak{30};

// The digest and flags of a normal answer; none for any other event.
struct Examined {
  std::string path;
  std::vector<std::uint8_t> sha256;
  std::uint32_t flags = 0;
  bool operator==(const Examined&) const = default;
};
void PrintTo(const Examined& examined, std::ostream* out) {
  *out << examined.path << " flags " << std::hex << examined.flags << std::dec << " digest of "
       << examined.sha256.size() << " bytes starting " << (examined.sha256.empty() ? -1 : examined.sha256[0]);
}
std::optional<Examined> ExaminedIn(const std::shared_ptr<QVEvent>& event) {
  if (event == nullptr || event->eventId() != QVEventSignInfoMacV5::kEventId) return std::nullopt;
  const auto& answer = static_cast<const QVEventSignInfoMacV5&>(*event);
  if (!answer.imageFileName() || answer.signInfoFlags() == nullptr) return std::nullopt;
  return Examined{*answer.imageFileName(), answer.sHA256HashData().value_or(std::vector<std::uint8_t>{}),
                  answer.signInfoFlags()->value()};
}
// The file named by an error answer; none for any other event.
std::optional<std::string> ErrorFor(const std::shared_ptr<QVEvent>& event) {
  if (event == nullptr || event->eventId() != QVEventSignInfoErrorMacV3::kEventId) return std::nullopt;
  const auto& error = static_cast<const QVEventSignInfoErrorMacV3&>(*event);
  return error.imageFileName().value_or("");
}

class SignInfoLeaseConcurrency : public EventSourcesTest::ThrownEventsFixture {
 protected:
  void SetUp() override {
    ThrownEventsFixture::SetUp();
    // The holder, a local user, must reach its files.
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    // The waits of an earlier test count against the user's bound until their threads end.
    ASSERT_TRUE(TestSupport::Eventually([] { return LeaseWaits::Waiting() == 0; }));
    handle_ = QVFEventBus::initWithBusComponent(&bus_);
  }
  void TearDown() override {
    actor_.reset();
    handle_.reset();
    ThrownEventsFixture::TearDown();
  }

  // A file of `size` bytes signed as `identity`, it and its record owned by the user.
  std::string File(const std::string& name, Identity identity, std::size_t size = 5000) {
    const std::string path = root_.path() + "/" + name;
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 13 + size));
    out.close();
    SigningRoot::Sign(path, identity, false);
    EXPECT_EQ(::chown(path.c_str(), kUser, kUser), 0);
    if (identity != Identity::kUnsigned) EXPECT_EQ(::chown(Record(path).c_str(), kUser, kUser), 0);
    return path;
  }
  static std::string Record(const std::string& path) { return path + ".qvsig"; }

  // The actor, started once the test's lease holders are made.
  void Start() {
    actor_ = SignInfoActor::initWithContext(nullptr);
    ASSERT_NE(actor_, nullptr);
  }

  std::shared_ptr<QVEvent> Plain(const std::string& path) {
    auto fields = std::make_shared<QVUniversalFields>();
    fields->setCloudRequestId(kRequestId);
    auto request = QVEventSignInfoRequestMac::initWithImageFileName({.imageFileName = path, .universalFields = fields});
    EXPECT_NE(request, nullptr);
    return request;
  }
  std::shared_ptr<QVEvent> Answer(const std::string& path) {
    actor_->processEvent(Plain(path), handle_, 0);
    auto thrown = WaitForThrown(1, TestSupport::kHangBound);
    EXPECT_EQ(thrown.size(), 1u);
    return thrown.empty() ? nullptr : thrown.front();
  }

  // The bound on a read is counted on a clock that moves only when a test moves it.
  Platform::ScopedCurrentClock useClock_{Testing::ProcessManualClock()};
  SigningRoot root_;
  std::shared_ptr<SignInfoActor> actor_;
  std::shared_ptr<QVFEventBus> handle_;
};

// The file, or its signature record, leased by a holder who gives the lease back when asked, even one
// who takes it again at once: the answer is the one the file gets without a lease, the same digest and
// flags, long before the kernel would take the lease away.
TEST_F(SignInfoLeaseConcurrency, AFileOrRecordWhoseLeaseIsGivenBackGetsTheAnswerOfNoLease) {
  struct Case {
    const char* what;
    bool recordLeased;
    Holds holds;
  };
  const Case cases[] = {
      {"file, given back", false, Holds::kGivesBackWhenAsked},
      {"file, taken again at once", false, Holds::kTakesAgainAtOnce},
      {"record, given back", true, Holds::kGivesBackWhenAsked},
      {"record, taken again at once", true, Holds::kTakesAgainAtOnce},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path =
        File("signed" + std::to_string(made++), Identity::kMaker, 3 * SignInfoActor::kChunkSize + 5);
    const Examined expected{path, Sha256Of(path), SignInfoActor::kFlagsPlatformSigned};
    LeaseHolder holder({c.recordLeased ? Record(path) : path}, kUser, c.holds);
    Start();
    const auto start = Clock::now();
    const auto answer = Answer(path);
    EXPECT_LT(Clock::now() - start, kLongBeforeTheBreak) << "answered only once the kernel took the lease away";
    EXPECT_GE(holder.counts().breaksAsked.load(), 1) << "the lease was never asked back";
    holder.Kill();
    const auto unleased = ExaminedIn(Answer(path));
    EXPECT_EQ(unleased, expected) << "without a lease";
    EXPECT_EQ(ExaminedIn(answer), unleased) << "error answer: " << ErrorFor(answer).has_value();
    actor_.reset();
  }
}

// A user holds leases they never give back on more files than their owner's lease waits take, and
// requests for them are queued ahead of one for a file nobody leases. That file is answered long before
// the kernel's break time, the files beyond the user's bound get the error answer at once, and no read
// in flight is held by the leased files. Once the holder dies, every parked file gets its normal answer.
TEST_F(SignInfoLeaseConcurrency, ManyLeasesOfOneUserHoldNeitherTheQueueNorTheReaders) {
  constexpr std::size_t kParked = LeaseWaits::kMaxWaitingPerOwner + LeaseWaits::kMaxQueuedPerOwner;
  constexpr std::size_t kRefused = 3;
  std::vector<std::string> leased;
  std::map<std::string, Examined> expected;
  for (std::size_t i = 0; i < kParked + kRefused; ++i) {
    leased.push_back(File("kept" + std::to_string(i), Identity::kUnsigned, 1000 + i));
    expected[leased.back()] = {leased.back(), Sha256Of(leased.back()), SignInfoActor::kFlagsUnsigned};
  }
  const std::string free = File("free", Identity::kMaker);
  const Examined freeExpected{free, Sha256Of(free), SignInfoActor::kFlagsPlatformSigned};
  LeaseHolder holder(leased, kUser, Holds::kNeverGivesBack);
  Start();

  const auto start = Clock::now();
  for (const std::string& path : leased) actor_->processEvent(Plain(path), handle_, 0);
  actor_->processEvent(Plain(free), handle_, 0);
  auto thrown = WaitForThrown(kRefused + 1, std::chrono::duration_cast<std::chrono::milliseconds>(kLongBeforeTheBreak));
  EXPECT_LT(BoundedRead::ReadsInFlight(), BoundedRead::kMaxReadsInFlight);
  std::vector<std::string> errors;
  std::size_t freeAnswers = 0;
  for (const auto& event : thrown) {
    if (auto error = ErrorFor(event)) errors.push_back(*error);
    if (ExaminedIn(event) == freeExpected) ++freeAnswers;
  }
  EXPECT_EQ(freeAnswers, 1u) << "the file nobody leases was not answered before the break time";
  EXPECT_EQ(errors, std::vector<std::string>(leased.end() - kRefused, leased.end()))
      << "only the files beyond the user's bound get the error answer";
  EXPECT_LT(Clock::now() - start, kLongBeforeTheBreak);

  holder.Kill();  // the leases go with their holder
  thrown = WaitForThrown(kParked, TestSupport::kHangBound);
  ASSERT_EQ(thrown.size(), kParked);
  for (const auto& event : thrown) {
    const auto examined = ExaminedIn(event);
    ASSERT_TRUE(examined.has_value()) << "a parked file got the error answer: " << ErrorFor(event).value_or("?");
    EXPECT_EQ(*examined, expected[examined->path]);
    expected.erase(examined->path);
  }
  EXPECT_EQ(expected.size(), kRefused) << "a parked file was answered twice";
}

// A request parked on a lease when its bus stops, or when the actor goes: nothing is answered when it
// comes back, and the actor goes without waiting for the lease.
TEST_F(SignInfoLeaseConcurrency, AParkedRequestIsNotAnsweredOnceItsBusStopsOrItsActorGoes) {
  for (const bool actorGoes : {false, true}) {
    SCOPED_TRACE(actorGoes ? "the actor goes" : "the bus stops");
    ScopedLogRecording log;
    bus_.stopping = false;
    const std::string path = File(actorGoes ? "kept for the actor" : "kept for the bus", Identity::kMaker);
    LeaseHolder holder({path}, kUser, Holds::kNeverGivesBack);
    Start();
    actor_->processEvent(Plain(path), handle_, 0);
    ASSERT_TRUE(TestSupport::Eventually([this] {
      std::lock_guard guard(lock_);
      return LeaseWaits::Waiting() == 1 || !thrown_.empty();
    }));
    ASSERT_EQ(LeaseWaits::Waiting(), 1u) << "the request was answered instead of parked";
    if (actorGoes) {
      actor_.reset();
    } else {
      bus_.stopping = true;
    }
    holder.Kill();
    ASSERT_TRUE(TestSupport::Eventually([] { return LeaseWaits::Waiting() == 0; }));
    if (!actorGoes) {
      const std::string letGo = "Letting go of the code-signing request for " + path + ": its bus stops";
      EXPECT_TRUE(TestSupport::Eventually([&] {
        for (const std::string& text : log.Texts()) {
          if (text == letGo) return true;
        }
        return false;
      }));
    }
    EXPECT_TRUE(Thrown().empty()) << "answered on a stopping bus or after the actor went";
    actor_.reset();
  }
}

// A local user adds a record of their own beside root's unsigned program in a folder where every user
// may add names (sticky, as /tmp is), and holds a write lease on it that they never give back. The
// record is not root's nor the program's owner's, so it is as if absent: the answer is the one of an
// unsigned program, at once (the request is never parked on the lease, the lease is not even asked
// back), also while the user keeps every lease place of their own full.
TEST_F(SignInfoLeaseConcurrency, AStrangersLeasedRecordBesideRootsProgramIsNeitherWaitedForNorCounted) {
  const std::string program = root_.SharedFolder("shared") + "/program";
  std::ofstream(program) << "root's unsigned program";
  std::ofstream(Record(program)) << "the user's junk";
  ASSERT_EQ(::chown(Record(program).c_str(), kUser, kUser), 0);
  const Examined expected{program, Sha256Of(program), SignInfoActor::kFlagsUnsigned};
  // The user's own leased files, enough to fill their lease places, and one more that finds them full.
  constexpr std::size_t kPlaces = LeaseWaits::kMaxWaitingPerOwner + LeaseWaits::kMaxQueuedPerOwner;
  std::vector<std::string> own;
  for (std::size_t i = 0; i <= kPlaces; ++i) own.push_back(File("own" + std::to_string(i), Identity::kUnsigned));
  std::vector<std::string> leased = own;
  leased.push_back(Record(program));
  LeaseHolder holder(leased, kUser, Holds::kNeverGivesBack);
  Start();

  // Answered, or parked: whichever comes first.
  std::size_t waitingBefore = 0;
  const auto answered = [&] {
    actor_->processEvent(Plain(program), handle_, 0);
    std::shared_ptr<QVEvent> answer;
    EXPECT_TRUE(TestSupport::Eventually([&] {
      std::lock_guard guard(lock_);
      if (!thrown_.empty()) answer = thrown_.front();
      return answer != nullptr || LeaseWaits::Waiting() > waitingBefore;
    }));
    EXPECT_EQ(LeaseWaits::Waiting(), waitingBefore) << "parked on the stranger's lease";
    return answer;
  };
  auto answer = answered();
  EXPECT_EQ(ExaminedIn(answer), expected) << "error answer: " << ErrorFor(answer).has_value();
  EXPECT_EQ(SigningTest::LeaseState(Record(program)), "ACTIVE") << "the stranger's lease was asked back";
  Thrown();

  // The user's places full: their last file is refused, every other one waits.
  for (const std::string& path : own) actor_->processEvent(Plain(path), handle_, 0);
  const auto refused = WaitForThrown(1, TestSupport::kHangBound);
  ASSERT_EQ(refused.size(), 1u);
  ASSERT_EQ(ErrorFor(refused.front()), own.back()) << "the user's places are not full";
  waitingBefore = LeaseWaits::Waiting();
  EXPECT_EQ(waitingBefore, LeaseWaits::kMaxWaitingPerOwner);
  answer = answered();
  EXPECT_EQ(ExaminedIn(answer), expected) << "error answer: " << ErrorFor(answer).has_value();
  EXPECT_EQ(SigningTest::LeaseState(Record(program)), "ACTIVE") << "the stranger's lease was asked back";
  holder.Kill();
}

// A holder who never gives the lease back only makes the answer late: once the kernel takes the lease
// away (its break time), the file gets its normal answer.
TEST_F(SignInfoLeaseConcurrency, AFileWhoseLeaseIsNeverGivenBackIsAnsweredAfterTheBreakTime) {
  const std::string path = File("kept", Identity::kMaker);
  const Examined expected{path, Sha256Of(path), SignInfoActor::kFlagsPlatformSigned};
  LeaseHolder holder({path}, kUser, Holds::kNeverGivesBack);
  Start();
  const auto answer = Answer(path);
  EXPECT_EQ(ExaminedIn(answer), expected) << "error answer: " << ErrorFor(answer).has_value();
}

}  // namespace
