#include "Source/Core/Files/LeaseWaits.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Clock/Clock.h"
#include "Source/Core/Files/PathWalk.h"
#include "Tests/Source/Core/Files/TempDir.h"
#include "Tests/Support/FuseServer.h"
#include "Tests/Support/HangBound.h"
#include "Tests/Support/LeaseHolder.h"
#include "Tests/Support/ProcessManualClock.h"

namespace {

constexpr uid_t kUser = 65534;
constexpr uid_t kOtherUser = 65533;

using Clock = std::chrono::steady_clock;
using Files::LeaseWaits;
using Holds = LeaseHolder::Holds;

// Files a user owns in a folder they can reach.
class LeasedFiles {
 public:
  LeasedFiles() { chmod(folder_.path().c_str(), 0755); }
  std::string Make(const std::string& name, uid_t owner, const std::string& bytes = "contents") {
    const std::string path = folder_.Write(name, bytes);
    EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
    return path;
  }
  // An empty folder anyone may enter (a mount point).
  std::string MakeFolder(const std::string& name) {
    const std::string path = folder_.path() + "/" + name;
    EXPECT_EQ(mkdir(path.c_str(), 0755), 0);
    return path;
  }
  int folder() {
    if (!fd_) fd_ = PathWalk::Fd(open(folder_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return fd_.get();
  }

 private:
  TempDir folder_;
  PathWalk::Fd fd_;
};

// The leased entry that OpenRegularFileAt hands out for `name`, which must be leased.
PathWalk::Fd LeasedEntry(int folder, const std::string& name) {
  PathWalk::Fd entry;
  auto opened = PathWalk::OpenRegularFileAt(folder, name, nullptr, &entry);
  EXPECT_FALSE(opened.has_value());
  if (!opened) EXPECT_EQ(opened.error(), EWOULDBLOCK);
  EXPECT_TRUE(entry);
  return entry;
}

std::string ReadAll(int fd) {
  std::string bytes(64, '\0');
  const ssize_t got = pread(fd, bytes.data(), bytes.size(), 0);
  bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return bytes;
}

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool WaitUntil(const std::function<bool()>& done, int seconds = 30) {
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Each test begins with no open waiting in the process: a waiting thread of an earlier test gives its
// wait back only after it handed its file over, a moment after that test saw the file.
class LeaseWaitsConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TestSupport::Eventually([] { return LeaseWaits::Waiting() == 0; }));
  }
};

TEST_F(LeaseWaitsConcurrency, TheOpenStartsTheBreakAndAnswersALeaseAtOnce) {
  LeasedFiles files;
  LeaseHolder holder({files.Make("file", kUser)}, kUser, Holds::kNeverGivesBack);
  const auto start = Clock::now();
  PathWalk::Fd entry = LeasedEntry(files.folder(), "file");
  EXPECT_LT(SecondsSince(start), 5.0) << "the open waited for the lease";
  EXPECT_TRUE(holder.WaitForBreaks(1)) << "the holder was never asked for the lease";
  // Without a place for the entry, the lease is only an error.
  auto plain = PathWalk::OpenRegularFileAt(files.folder(), "file", nullptr);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error(), EWOULDBLOCK);
}

// A holder who gives the lease back when asked, even one who takes it again at once, is read as if
// there were no lease, long before the kernel would take the lease away: the waiting open holds the
// file open for reading, so the lease cannot be taken again meanwhile.
TEST_F(LeaseWaitsConcurrency, AHolderWhoGivesTheLeaseBackIsReadAsIfThereWereNone) {
  for (Holds holds : {Holds::kGivesBackWhenAsked, Holds::kTakesAgainAtOnce}) {
    SCOPED_TRACE(static_cast<int>(holds));
    LeasedFiles files;
    LeaseHolder holder({files.Make("file", kUser, "leased bytes")}, kUser, holds);
    LeaseWaits waits;
    const auto start = Clock::now();
    PathWalk::Fd entry = LeasedEntry(files.folder(), "file");
    // A holder who takes the lease again has it again by now: an open that does not wait would not get it.
    const bool takesAgain = holds == Holds::kTakesAgainAtOnce;
    if (takesAgain) ASSERT_TRUE(WaitUntil([&] { return holder.counts().takenAgain.load() == 1; }));
    struct stat info {};
    auto opened = waits.OpenWithin(std::move(entry), Files::LeaseBreakBound(), &info);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_LT(SecondsSince(start), 30.0) << "read only once the kernel took the lease away";
    EXPECT_EQ(ReadAll(opened->get()), "leased bytes");
    EXPECT_EQ(info.st_uid, kUser);
    if (takesAgain) {
      ASSERT_TRUE(WaitUntil([&] { return holder.counts().refusedAgain.load() > 0; }));
      EXPECT_EQ(holder.counts().takenAgain.load(), 1) << "the lease was taken again while the file was open";
    }
  }
}

// The kernel takes a lease away once its break time has passed: a holder who never gives it back only
// makes the file late.
TEST_F(LeaseWaitsConcurrency, AHolderWhoNeverGivesTheLeaseBackLosesItAtTheBreakTime) {
  LeasedFiles files;
  LeaseHolder holder({files.Make("file", kUser, "kept bytes")}, kUser, Holds::kNeverGivesBack);
  LeaseWaits waits;
  auto opened = waits.OpenWithin(LeasedEntry(files.folder(), "file"), Files::LeaseBreakBound(), nullptr);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(ReadAll(opened->get()), "kept bytes");
}

// One owner's leased files get at most its own waits and queue; another owner's file is opened meanwhile.
TEST_F(LeaseWaitsConcurrency, OneOwnersLeasesNeverHoldAnotherOwnersFiles) {
  LeasedFiles files;
  std::vector<std::string> names;
  std::vector<std::string> paths;
  const std::size_t held = LeaseWaits::kMaxWaitingPerOwner + LeaseWaits::kMaxQueuedPerOwner;
  for (std::size_t i = 0; i <= held; ++i) {
    names.push_back("kept" + std::to_string(i));
    paths.push_back(files.Make(names.back(), kUser));
  }
  LeaseHolder keeper(paths, kUser, Holds::kNeverGivesBack);
  LeaseHolder other({files.Make("other", kOtherUser, "other's bytes")}, kOtherUser, Holds::kGivesBackWhenAsked);

  LeaseWaits waits;
  std::atomic<int> keptOpened{0};
  for (std::size_t i = 0; i < held; ++i) {
    EXPECT_TRUE(waits.Open(LeasedEntry(files.folder(), names[i]),
                           [&](LeaseWaits::Opened opened, const struct stat&) { keptOpened += opened ? 1 : 0; }));
  }
  EXPECT_FALSE(waits.Open(LeasedEntry(files.folder(), names[held]), [](LeaseWaits::Opened, const struct stat&) {}))
      << "an owner's queue took one open more than its bound";
  EXPECT_EQ(LeaseWaits::Waiting(), LeaseWaits::kMaxWaitingPerOwner) << "counted as the opens are handed in";

  const auto start = Clock::now();
  auto opened = waits.OpenWithin(LeasedEntry(files.folder(), "other"), Files::LeaseBreakBound(), nullptr);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_LT(SecondsSince(start), 30.0) << "another owner's file waited for the first owner's leases";
  EXPECT_EQ(ReadAll(opened->get()), "other's bytes");
  EXPECT_EQ(keptOpened.load(), 0);
  // The other owner's waiting thread gives its wait back once it handed the file over: a moment later.
  EXPECT_TRUE(TestSupport::Eventually([] { return LeaseWaits::Waiting() == LeaseWaits::kMaxWaitingPerOwner; }))
      << LeaseWaits::Waiting() << " waiting: the first owner's queued opens took more waits";
  waits.Stop();
  keeper.Kill();  // the leases go with their holder: the waiting opens end, and the queued are forgotten
  EXPECT_TRUE(TestSupport::Eventually([] { return LeaseWaits::Waiting() == 0; }));
  EXPECT_EQ(keptOpened.load(), 0) << "an open was handed over after Stop";
}

// More owners than the process has waits for, each holding leases they never give back: kMaxWaiting opens
// wait at once, however many owners there are, and the rest are queued; as waits come free they go to
// the owners with opens queued in turn, not all to the owner who queued first.
TEST_F(LeaseWaitsConcurrency, TheProcessWaitsForAtMostItsLimitAndServesOwnersInTurn) {
  constexpr uid_t kFirstOwner = 62000;
  constexpr std::size_t kFullOwners = LeaseWaits::kMaxWaiting / LeaseWaits::kMaxWaitingPerOwner;
  constexpr uid_t kEarly = kFirstOwner + kFullOwners;  // queues several opens first
  constexpr uid_t kLate = kEarly + 1;                  // queues one open after them
  LeasedFiles files;
  std::vector<std::unique_ptr<LeaseHolder>> holders;  // one an owner, in the order of the owners
  std::vector<std::vector<std::string>> names;        // each owner's files, in the order handed in
  auto owner = [&](uid_t uid, std::size_t count) {
    std::vector<std::string> paths;
    names.emplace_back();
    for (std::size_t i = 0; i < count; ++i) {
      names.back().push_back(std::to_string(uid) + "-" + std::to_string(i));
      paths.push_back(files.Make(names.back().back(), uid));
    }
    holders.push_back(std::make_unique<LeaseHolder>(paths, uid, Holds::kNeverGivesBack));
  };
  for (std::size_t i = 0; i < kFullOwners; ++i) owner(kFirstOwner + i, LeaseWaits::kMaxWaitingPerOwner);
  owner(kEarly, LeaseWaits::kMaxWaitingPerOwner + 1);
  owner(kLate, 1);
  const auto start = Clock::now();

  struct Opened {
    std::mutex lock;
    std::vector<uid_t> owners;  // of the files opened, in order
  };
  auto opened = std::make_shared<Opened>();
  LeaseWaits waits;
  for (const auto& owned : names) {
    for (const std::string& name : owned) {
      EXPECT_TRUE(waits.Open(LeasedEntry(files.folder(), name),
                             [opened](LeaseWaits::Opened file, const struct stat& info) {
                               std::lock_guard guard(opened->lock);
                               if (file) opened->owners.push_back(info.st_uid);
                             }))
          << "an open the queues have room for was refused: " << name;
    }
  }
  // Counted as they are handed in: each of the first kFullOwners owners has both its waits.
  EXPECT_EQ(LeaseWaits::Waiting(), LeaseWaits::kMaxWaiting) << "the process waits for more opens than its limit";

  // Two waits come free: one goes to each owner with opens queued, and the late owner's file, no longer
  // leased, is opened at once. Given in the order queued, both would go to the early owner, and the late
  // owner's file would wait until the kernel took the other leases away.
  holders[0]->Kill();
  holders.back()->Kill();
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard guard(opened->lock);
    return opened->owners.size() == LeaseWaits::kMaxWaitingPerOwner + 1;
  })) << "the late owner's open was not served in its turn";
  EXPECT_LT(SecondsSince(start), 30.0) << "served only once the kernel took leases away";
  {
    std::lock_guard guard(opened->lock);
    EXPECT_EQ(std::count(opened->owners.begin(), opened->owners.end(), kLate), 1);
    EXPECT_EQ(std::count(opened->owners.begin(), opened->owners.end(), kFirstOwner), 2);
  }
  EXPECT_EQ(LeaseWaits::Waiting(), LeaseWaits::kMaxWaiting);
  waits.Stop();
}

// The queued opens ahead of a file on a manual clock: an owner's two waits held by leases never given
// back, and two more files queued whose holder gives each lease back when asked and takes it again at
// once (a queued open holds nothing open, so each of them takes a whole break time once its wait
// begins). An open queued behind them waits its turn apart from its own wait: it is not failed at its
// bound from the hand-in while it is only queued, and once it begins to wait the bound counts from then.
TEST_F(LeaseWaitsConcurrency, AnOpenIsBoundedByItsOwnWaitNotByTheTimeItWaitedItsTurn) {
  Platform::ManualClock& clock = Testing::ProcessManualClock();
  Platform::ScopedCurrentClock useClock(clock);
  const std::uint64_t bound = Files::LeaseBreakBound();
  LeasedFiles files;
  LeaseHolder held({files.Make("held0", kUser), files.Make("held1", kUser)}, kUser, Holds::kNeverGivesBack);
  // One holder a file: a holder gives every lease it holds back when asked for one.
  LeaseHolder again0({files.Make("again0", kUser)}, kUser, Holds::kTakesAgainAtOnce);
  LeaseHolder again1({files.Make("again1", kUser)}, kUser, Holds::kTakesAgainAtOnce);
  LeaseHolder kept({files.Make("last", kUser)}, kUser, Holds::kNeverGivesBack);
  auto openedAhead = std::make_shared<std::atomic<int>>(0);
  LeaseWaits ahead;
  for (const char* name : {"held0", "held1", "again0", "again1"}) {
    EXPECT_TRUE(
        ahead.Open(LeasedEntry(files.folder(), name),
                   [openedAhead](LeaseWaits::Opened file, const struct stat&) { *openedAhead += file ? 1 : 0; }));
  }
  ASSERT_EQ(LeaseWaits::Waiting(), LeaseWaits::kMaxWaitingPerOwner);

  LeaseWaits waits;
  PathWalk::Fd entry = LeasedEntry(files.folder(), "last");
  const std::uint64_t handedIn = clock.ContinuousTicks();
  auto last = std::async(std::launch::async, [&waits, bound, entry = std::move(entry)]() mutable {
    return waits.OpenWithin(std::move(entry), bound, nullptr, LeaseWaits::Bound::kEachWait);
  });
  struct StopFirst {  // a failed assertion still ends the wait before the future is waited for
    LeaseWaits& waits;
    ~StopFirst() { waits.Stop(); }
  } stopFirst{waits};
  // Four opens of its owner ahead: its turn within three bounds (two for them, one for the process).
  const std::uint64_t turn = handedIn + 3 * bound;
  ASSERT_TRUE(Testing::ParkedUntil(clock, last, {turn, handedIn + bound})) << "the open does not wait";
  clock.Advance(bound + Platform::TicksFromSeconds(1));
  ASSERT_TRUE(Testing::ParkedUntil(clock, last, {turn}))
      << "the open ended at its bound from the hand-in while it was only queued";

  held.Kill();  // the owner's waits end; the files queued ahead are opened, and then the last one waits
  const std::uint64_t began = clock.ContinuousTicks();
  ASSERT_TRUE(Testing::ParkedUntil(clock, last, {began + bound})) << "its own wait is not bounded from its beginning";
  // The last file queued ahead may still be waiting beside it: its holder gives it back when asked.
  EXPECT_TRUE(TestSupport::Eventually([&] { return openedAhead->load() == 4; })) << "a file ahead was not opened";
  clock.Advance(bound);
  const auto result = last.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ETIMEDOUT);
}

// An open whose turn does not come ends at the bound of its turn, ETIMEDOUT, and at Stop while it is
// queued, ECANCELED.
TEST_F(LeaseWaitsConcurrency, AQueuedOpenEndsAtTheBoundOfItsTurnOrAtStop) {
  Platform::ManualClock& clock = Testing::ProcessManualClock();
  Platform::ScopedCurrentClock useClock(clock);
  constexpr std::uint64_t bound = Platform::TicksFromSeconds(60);
  const auto realBound = std::chrono::duration_cast<std::chrono::milliseconds>(TestSupport::kHangBound).count();
  LeasedFiles files;
  LeaseHolder held({files.Make("held0", kUser), files.Make("held1", kUser), files.Make("queued0", kUser),
                    files.Make("queued1", kUser)},
                   kUser, Holds::kNeverGivesBack);
  LeaseWaits ahead;
  for (const char* name : {"held0", "held1"}) {
    EXPECT_TRUE(ahead.Open(LeasedEntry(files.folder(), name), [](LeaseWaits::Opened, const struct stat&) {}));
  }
  ASSERT_EQ(LeaseWaits::Waiting(), LeaseWaits::kMaxWaitingPerOwner);
  struct StopFirst {
    LeaseWaits& waits;
    ~StopFirst() { waits.Stop(); }
  };
  for (const char* name : {"queued0", "queued1"}) {
    SCOPED_TRACE(name);
    const bool stop = std::string(name) == "queued1";
    LeaseWaits waits;
    PathWalk::Fd entry = LeasedEntry(files.folder(), name);
    const std::uint64_t handedIn = clock.ContinuousTicks();
    auto open = std::async(std::launch::async, [&waits, entry = std::move(entry)]() mutable {
      return waits.OpenWithin(std::move(entry), bound, nullptr, LeaseWaits::Bound::kEachWait);
    });
    StopFirst stopFirst{waits};
    // Two waiting ahead (and, for the second, the first still queued): two bounds for its turn.
    ASSERT_TRUE(clock.WaitForDeadlineFor(handedIn + 2 * bound, realBound));
    if (stop) {
      waits.Stop();
    } else {
      clock.Advance(2 * bound);
    }
    const bool ended = open.wait_for(TestSupport::kHangBound) == std::future_status::ready;
    if (!ended) clock.Advance(2 * bound);  // its turn's bound ends it, so that the test ends
    ASSERT_TRUE(ended) << (stop ? "the stop did not end the queued open" : "the open outlived its turn's bound");
    const auto result = open.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), stop ? ECANCELED : ETIMEDOUT);
  }
  EXPECT_EQ(LeaseWaits::Waiting(), LeaseWaits::kMaxWaitingPerOwner) << "a queued open began to wait";
}

// A wait in OpenWithin ends at its bound or at Stop, and a `done` never runs after Stop returned.
TEST_F(LeaseWaitsConcurrency, AWaitEndsAtItsBoundOrAtStop) {
  LeasedFiles files;
  LeaseHolder holder({files.Make("a", kUser), files.Make("b", kUser)}, kUser, Holds::kNeverGivesBack);
  {
    LeaseWaits waits;
    auto opened = waits.OpenWithin(LeasedEntry(files.folder(), "a"), Platform::TicksFromMilliseconds(50), nullptr);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), ETIMEDOUT);
  }
  LeaseWaits waits;
  std::atomic<bool> waiting{false};
  std::thread stopper([&] {
    WaitUntil([&] { return waiting.load(); });
    waits.Stop();
  });
  waiting = true;
  const auto start = Clock::now();
  auto opened = waits.OpenWithin(LeasedEntry(files.folder(), "b"), Files::LeaseBreakBound(), nullptr);
  stopper.join();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), ECANCELED);
  EXPECT_LT(SecondsSince(start), 30.0);
  EXPECT_FALSE(waits.Open(LeasedEntry(files.folder(), "b"), [](LeaseWaits::Opened, const struct stat&) {}));
}

// Open is called where nothing may wait (a bus thread, an actor's worker): it asks the leased file's file
// system nothing. A user's FUSE server that answered until the file was found leased and then holds
// every request would otherwise hold that thread for as long as it likes.
TEST_F(LeaseWaitsConcurrency, OpenAsksTheLeasedFilesFileSystemNothing) {
  LeasedFiles files;
  const std::string mount = files.MakeFolder("mount");
  TestSupport::FuseServer fuse(mount, TestSupport::FuseServer::kAll, {{.name = "file", .text = "bytes"}}, kUser,
                               /*othersMayEnter=*/true);
  ASSERT_TRUE(fuse.Mounted());
  LeaseHolder holder({fuse / "file"}, kUser, Holds::kNeverGivesBack);
  PathWalk::Fd folder(open(mount.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  PathWalk::Fd entry = LeasedEntry(folder.get(), "file");
  ASSERT_TRUE(entry);
  ASSERT_TRUE(fuse.HoldAttributes());

  LeaseWaits waits;
  auto open = std::async(std::launch::async,
                         [&] { return waits.Open(std::move(entry), [](LeaseWaits::Opened, const struct stat&) {}); });
  const bool inTime = open.wait_for(TestSupport::kPromptBound) == std::future_status::ready;
  fuse.Release();  // every request still held fails now
  EXPECT_TRUE(inTime) << "Open waited for the file system of the leased file";
  EXPECT_TRUE(open.get()) << "the open of a file whose owner has room was refused";
  waits.Stop();
}

// A user's FUSE server says who owns its files and may hold an open for good: the waits its files take
// are never those another owner's file needs, however many owners the server claims.
TEST_F(LeaseWaitsConcurrency, FilesOnFuseNeverUseUpTheWaitsOfOtherOwners) {
  constexpr uid_t kFirstClaimed = 61000;
  constexpr std::size_t kFiles = LeaseWaits::kMaxWaiting;
  LeasedFiles files;
  const std::string mount = files.MakeFolder("mount");
  std::vector<TestSupport::FuseServer::Entry> entries;
  for (std::size_t i = 0; i < kFiles; ++i) {
    const auto owner = static_cast<uid_t>(kFirstClaimed + i / LeaseWaits::kMaxWaitingPerOwner);
    entries.push_back({.name = "file" + std::to_string(i), .text = "bytes", .owner = owner});
  }
  TestSupport::FuseServer fuse(mount, TestSupport::FuseServer::kAll, entries, kUser, /*othersMayEnter=*/true);
  ASSERT_TRUE(fuse.Mounted());
  // One holder a file: a holder gives every lease it holds back when asked for one.
  std::vector<std::unique_ptr<LeaseHolder>> holders;
  for (const auto& entry : entries) {
    holders.push_back(
        std::make_unique<LeaseHolder>(std::vector{fuse / entry.name}, *entry.owner, Holds::kGivesBackWhenAsked));
  }
  LeaseHolder other({files.Make("other", kOtherUser, "other's bytes")}, kOtherUser, Holds::kGivesBackWhenAsked);
  PathWalk::Fd folder(open(mount.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  // Once a lease is given back the server holds the open that waited for it.
  ASSERT_TRUE(fuse.HoldOpens());

  LeaseWaits waits;
  for (const auto& entry : entries) {
    EXPECT_TRUE(waits.Open(LeasedEntry(folder.get(), entry.name), [](LeaseWaits::Opened, const struct stat&) {}));
  }
  const auto start = Clock::now();
  auto opened = waits.OpenWithin(LeasedEntry(files.folder(), "other"), Platform::TicksFromSeconds(30), nullptr);
  EXPECT_TRUE(opened.has_value()) << "another owner's file found no wait: " << opened.error();
  EXPECT_LT(SecondsSince(start), 30.0);
  waits.Stop();
  fuse.Release();  // the held opens fail, and their waits end
}

}  // namespace
