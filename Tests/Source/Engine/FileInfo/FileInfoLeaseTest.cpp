// The file information actor and files a local user holds a write lease on: a holder who gives the lease
// back is answered as if there were none, one who never does only makes the answer late, and leased
// files neither hold the worker's queue nor use up the reads that other files need.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Clock/Clock.h"
#include "Source/Core/Files/BoundedRead.h"
#include "Source/Core/Files/LeaseWaits.h"
#include "Source/Engine/FileInfo/FileInfoActor.h"
#include "Tests/Source/Core/Events/FieldEvent.h"
#include "Tests/Source/Core/Events/RecordingBus.h"
#include "Tests/Source/Core/Files/TempDir.h"
#include "Tests/Source/Engine/FileInfo/ActorUnderTest.h"
#include "Tests/Support/HangBound.h"
#include "Tests/Support/LeaseHolder.h"

namespace {

using Actors::FileInfoActor;
using Bus = EventsTest::RecordingBus;
using F = FileInfoActor::Fields;
using Holds = LeaseHolder::Holds;
using Files::LeaseWaits;

constexpr uid_t kUser = 65534;  // the local user who holds the leases

constexpr _QV_EVENT_TYPE kInformationRequest = 0x120000E2;
constexpr _QV_EVENT_TYPE kLocalInformationRequest = 0x12000459;
constexpr _QV_EVENT_TYPE kFileWritten = 0x11800449;
constexpr _QV_EVENT_TYPE kScriptWritten = 0x11000278;  // a written script's report, hashed

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The fields of an answer or a report that describe the file: the same with or without a lease.
struct Described {
  _QV_EVENT_TYPE type = 0;
  std::vector<std::uint8_t> sha256;
  std::vector<std::uint8_t> header;
  std::vector<std::uint8_t> identifier;
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  std::uint32_t uid = 0;
  std::uint32_t status = 0;  // of an error event
  bool operator==(const Described&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Described& d) {
  return out << "type " << std::hex << d.type << " status " << d.status << std::dec << " digest bytes "
             << d.sha256.size() << " size " << d.size << " inode " << d.inode << " uid " << d.uid;
}

Described Describe(IEvent* event) {
  Described d;
  d.type = event->GetEventType();
  d.sha256 = Bus::Bytes(event, F::kSha256);
  d.header = Bus::Bytes(event, F::kFileHeader);
  d.identifier = Bus::Bytes(event, F::kFileIdentifier);
  if (const auto* size = Bus::Field<std::uint64_t>(event, F::kSize)) d.size = *size;
  if (const auto* inode = Bus::Field<std::uint64_t>(event, F::kFileId)) d.inode = *inode;
  if (const auto* uid = Bus::Field<std::uint32_t>(event, F::kUid)) d.uid = *uid;
  if (const auto* status = Bus::Field<std::uint32_t>(event, F::kStatus)) d.status = *status;
  return d;
}

// The actor with its worker, fed as bus threads feed it, with files of the local user in a folder that
// user can reach.
class FileInfoLeaseConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    // Waits of an earlier test end when its holder goes; they would count against this test's owner.
    ASSERT_TRUE(TestSupport::Eventually([] { return LeaseWaits::Waiting() == 0; }));
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    actor_ = FileInfoTest::NewActor(&bus_);
    ASSERT_EQ(actor_->Initialize(), STATUS_SUCCESS);
  }
  void TearDown() override {
    if (actor_ != nullptr) actor_->Release();
    holders_.clear();  // the leases go with their holders, and the waits for them end
    ServedAll();       // a parked request's descriptors are closed once its wait ends
    for (auto* request : requests_) request->Release();
  }

  // A script of the local user's, so that its written-file report is hashed too.
  std::string UsersFile(const std::string& name) {
    const std::string path = dir_.Write(name, "#!/bin/sh\necho " + name + "\n");
    EXPECT_EQ(chown(path.c_str(), kUser, kUser), 0);
    return path;
  }

  LeaseHolder& Lease(const std::vector<std::string>& paths, Holds holds) {
    return *holders_.emplace_back(std::make_unique<LeaseHolder>(paths, kUser, holds));
  }

  // Queues a request of `type` for `path`, as a bus thread would.
  void Queue(const std::string& path, _QV_EVENT_TYPE type = kInformationRequest) {
    names_.push_back(Wide(path));
    const auto bytes = static_cast<std::uint16_t>(names_.back().size() * 2);
    strings_.push_back(UNICODE_STRING{bytes, bytes, names_.back().data()});
    auto* request = new EventsTest::FieldEvent(type);
    request->Put(F::kTargetFileName, &strings_.back())
        .Put(F::kContextTimeStamp, &timeStamp_)
        .Put(F::kContextProcessId, &pid_)
        .Put(F::kContextThreadId, &tid_)
        .Put(F::kTreeId, &treeId_)
        .Put(F::kSize, &size_);
    requests_.push_back(request);
    _EVENTBUS_CONTEXT context{&bus_, nullptr};
    EXPECT_EQ(actor_->ProcessEvent(&context, request, 0), STATUS_SUCCESS);
  }

  // What the actor says of `path` now, for a request of `type`: the answer without a lease.
  Described Unleased(const std::string& path, _QV_EVENT_TYPE type) {
    bus_.Clear();
    Queue(path, type);
    const auto thrown = bus_.WaitForThrown(1, TestSupport::kHangBound);
    EXPECT_EQ(thrown.size(), 1u);
    const Described described = thrown.empty() ? Described{} : Describe(thrown[0]);
    EXPECT_EQ(described.sha256.size(), 32u) << "the file is hashed without a lease: " << described;
    bus_.Clear();
    EXPECT_TRUE(TestSupport::Eventually([&] { return Leasable(path); })) << "the actor keeps the file open";
    return described;
  }

  // Whether a write lease can be taken on `path` now: nobody has it open, the actor's read of it included.
  // (A descriptor that another thread closes may hold the file for a moment after it left the table.)
  static bool Leasable(const std::string& path) {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    const bool leased = ::fcntl(file, F_SETLEASE, F_WRLCK) == 0;
    if (leased) (void)::fcntl(file, F_SETLEASE, F_UNLCK);
    ::close(file);
    return leased;
  }

  // Waits until the lease waits let go of every parked request, and so closed their files.
  void ServedAll() {
    EXPECT_TRUE(TestSupport::Eventually([this] { return !AnyFileOpen(); })) << "a file of the test is still open";
  }
  bool AnyFileOpen() const {
    for (const auto& descriptor : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      const std::string target = std::filesystem::read_symlink(descriptor.path(), error).string();
      if (!error && target.starts_with(dir_.path() + "/")) return true;
    }
    return false;
  }

  // The events thrown, by the path they name.
  std::map<std::u16string, std::vector<Described>> ByPath(const std::vector<IEvent*>& thrown) {
    std::map<std::u16string, std::vector<Described>> byPath;
    for (IEvent* event : thrown) byPath[Bus::Text(event, F::kTargetFileName)].push_back(Describe(event));
    return byPath;
  }

  Bus bus_;
  FileInfoActor* actor_ = nullptr;
  TempDir dir_;
  std::vector<std::unique_ptr<LeaseHolder>> holders_;
  std::deque<std::u16string> names_;
  std::deque<UNICODE_STRING> strings_;
  std::vector<EventsTest::FieldEvent*> requests_;
  std::int64_t timeStamp_ = 133000000000000000;
  std::uint64_t pid_ = 321;
  std::uint64_t tid_ = 654;
  std::uint64_t treeId_ = 987;
  std::uint64_t size_ = 4096;
};

// A holder who gives the lease back when asked, and one who takes it again at once (it cannot while the
// actor holds the file open): information requests of both families and the written-file report carry
// what the same file gets without a lease, its digest among it.
TEST_F(FileInfoLeaseConcurrency, AHolderWhoGivesTheLeaseBackIsAnsweredAsWithoutALease) {
  int file = 0;
  for (const Holds holds : {Holds::kGivesBackWhenAsked, Holds::kTakesAgainAtOnce}) {
    for (const _QV_EVENT_TYPE type : {kInformationRequest, kLocalInformationRequest, kFileWritten}) {
      SCOPED_TRACE(testing::Message() << "holds " << static_cast<int>(holds) << ", request " << std::hex << type);
      const std::string path = UsersFile("f" + std::to_string(file++));
      const Described expected = Unleased(path, type);
      LeaseHolder& holder = Lease({path}, holds);
      Queue(path, type);
      const auto thrown = bus_.WaitForThrown(1, TestSupport::kHangBound);
      ASSERT_EQ(thrown.size(), 1u);
      EXPECT_EQ(Describe(thrown[0]), expected);
      EXPECT_GE(holder.counts().breaksAsked.load(), 1) << "the file was never leased";
      bus_.Clear();
    }
  }
}

// A user holds leases they never give back on more files than the lease waits queue for one owner,
// requests for them queued among requests for a file without a lease. That file is answered while the
// leased ones still wait (none of them is answered before the holder goes), no read of BoundedRead is
// held by a lease, and the leased files beyond the owner's queue are answered as failed opens at once.
// Once the holder is gone, every parked request is answered with its file's digest.
TEST_F(FileInfoLeaseConcurrency, NeverReleasedLeasesHoldNeitherTheQueueNorTheReads) {
  constexpr std::size_t kParked = LeaseWaits::kMaxWaitingPerOwner + LeaseWaits::kMaxQueuedPerOwner;
  constexpr std::size_t kRefused = 3;
  std::vector<std::string> leased;
  std::map<std::u16string, Described> expected;
  for (std::size_t i = 0; i < kParked + kRefused; ++i) {
    leased.push_back(UsersFile("kept" + std::to_string(i)));
    expected[Wide(leased.back())] = Unleased(leased.back(), kInformationRequest);
  }
  const std::string free = UsersFile("free");
  const Described freeAnswer = Unleased(free, kInformationRequest);
  LeaseHolder& holder = Lease(leased, Holds::kNeverGivesBack);

  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> mostReads{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      mostReads = std::max(mostReads.load(), BoundedRead::ReadsInFlight());
      std::this_thread::yield();
    }
  });
  std::size_t freeRequests = 0;
  for (std::size_t i = 0; i < leased.size(); ++i) {
    Queue(leased[i]);
    if (i % 4 == 0) {
      Queue(free);
      ++freeRequests;
    }
  }
  const auto prompt = bus_.WaitForThrown(freeRequests + kRefused, TestSupport::kHangBound);
  sampling = false;
  sampler.join();
  auto byPath = ByPath(prompt);
  EXPECT_EQ(prompt.size(), freeRequests + kRefused) << "a leased file was answered while its lease was held";
  EXPECT_EQ(byPath[Wide(free)], std::vector<Described>(freeRequests, freeAnswer));
  Described failedOpen;
  failedOpen.type = FileInfoActor::kFileInfoErrorType;
  failedOpen.status = static_cast<std::uint32_t>(STATUS_UNSUCCESSFUL);
  for (std::size_t i = kParked; i < leased.size(); ++i) {
    EXPECT_EQ(byPath[Wide(leased[i])], std::vector<Described>{failedOpen}) << "refused by the owner's queue: " << i;
  }
  EXPECT_LT(mostReads.load(), BoundedRead::kMaxReadsInFlight) << "leases held reads in flight";
  EXPECT_LE(LeaseWaits::Waiting(), LeaseWaits::kMaxWaitingPerOwner);
  EXPECT_EQ(holder.counts().takenAgain.load(), 0);

  holder.Kill();
  const auto all = bus_.WaitForThrown(freeRequests + kRefused + kParked, TestSupport::kHangBound);
  ASSERT_EQ(all.size(), freeRequests + kRefused + kParked);
  byPath = ByPath(all);
  for (std::size_t i = 0; i < kParked; ++i) {
    EXPECT_EQ(byPath[Wide(leased[i])], std::vector<Described>{expected[Wide(leased[i])]}) << "parked: " << i;
  }
}

// A holder who never gives the lease back: the kernel takes it away at its break time, and the answer
// and the written-file report then carry the file's digest.
TEST_F(FileInfoLeaseConcurrency, AHolderWhoNeverGivesTheLeaseBackOnlyMakesTheAnswerLate) {
  const std::string asked = UsersFile("asked");
  const std::string written = UsersFile("written");
  const Described answer = Unleased(asked, kInformationRequest);
  const Described report = Unleased(written, kFileWritten);
  ASSERT_EQ(report.type, kScriptWritten);
  Lease({asked, written}, Holds::kNeverGivesBack);
  Queue(asked);
  Queue(written, kFileWritten);
  const auto breakTime = std::chrono::seconds(Files::LeaseBreakBound() / Platform::kTicksPerSecond);
  const auto thrown = bus_.WaitForThrown(2, breakTime + TestSupport::kHangBound);
  ASSERT_EQ(thrown.size(), 2u);
  auto byPath = ByPath(thrown);
  EXPECT_EQ(byPath[Wide(asked)], std::vector<Described>{answer});
  EXPECT_EQ(byPath[Wide(written)], std::vector<Described>{report});
}

// The actor goes while requests are parked, waiting or queued for a wait: it does not wait for them,
// nothing is answered afterwards, and each parked request's reference is released once its wait ends
// (TearDown checks it after the holder is gone).
TEST_F(FileInfoLeaseConcurrency, TheActorGoesAtOnceWhileRequestsAreParked) {
  std::vector<std::string> leased;
  for (std::size_t i = 0; i < LeaseWaits::kMaxWaitingPerOwner + 2; ++i) {
    leased.push_back(UsersFile("p" + std::to_string(i)));
  }
  const std::string free = UsersFile("free");
  Lease(leased, Holds::kNeverGivesBack);
  for (const std::string& path : leased) Queue(path, path == leased.back() ? kFileWritten : kInformationRequest);
  Queue(free);  // served in order: once it is answered, every leased request before it is parked
  const auto thrown = bus_.WaitForThrown(1, TestSupport::kHangBound);
  ASSERT_EQ(thrown.size(), 1u);
  ASSERT_EQ(Bus::Text(thrown[0], F::kTargetFileName), Wide(free)) << "a leased file was answered";
  bus_.Clear();
  EXPECT_EQ(LeaseWaits::Waiting(), LeaseWaits::kMaxWaitingPerOwner);
  auto stop = std::async(std::launch::async, [actor = std::exchange(actor_, nullptr)] { actor->Release(); });
  EXPECT_EQ(stop.wait_for(TestSupport::kPromptBound), std::future_status::ready) << "the stop waited for a lease";
  stop.wait();
  holders_.clear();
  EXPECT_TRUE(TestSupport::Eventually([] { return LeaseWaits::Waiting() == 0; }));
  EXPECT_TRUE(bus_.Thrown().empty()) << "answered after the actor went";
}

}  // namespace
