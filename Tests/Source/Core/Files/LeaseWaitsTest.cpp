#include "Source/Core/Files/LeaseWaits.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "Source/Core/Files/BoundedRead.h"
#include "Source/Core/Files/PathWalk.h"
#include "Tests/Source/Core/Files/TempDir.h"
#include "Tests/Support/FuseServer.h"
#include "Tests/Support/LeaseHolder.h"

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

TEST(LeaseWaitsConcurrency, TheOpenStartsTheBreakAndAnswersALeaseAtOnce) {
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
TEST(LeaseWaitsConcurrency, AHolderWhoGivesTheLeaseBackIsReadAsIfThereWereNone) {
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
TEST(LeaseWaitsConcurrency, AHolderWhoNeverGivesTheLeaseBackLosesItAtTheBreakTime) {
  LeasedFiles files;
  LeaseHolder holder({files.Make("file", kUser, "kept bytes")}, kUser, Holds::kNeverGivesBack);
  LeaseWaits waits;
  auto opened = waits.OpenWithin(LeasedEntry(files.folder(), "file"), Files::LeaseBreakBound(), nullptr);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(ReadAll(opened->get()), "kept bytes");
}

// One owner's leased files get at most its own waits and queue; another owner's file is opened meanwhile,
// and no reader of BoundedRead is held.
TEST(LeaseWaitsConcurrency, OneOwnersLeasesNeverHoldAnotherOwnersFiles) {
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
  const std::size_t waitingBefore = LeaseWaits::Waiting();

  LeaseWaits waits;
  std::atomic<int> keptOpened{0};
  for (std::size_t i = 0; i < held; ++i) {
    EXPECT_TRUE(waits.Open(LeasedEntry(files.folder(), names[i]),
                           [&](LeaseWaits::Opened opened, const struct stat&) { keptOpened += opened ? 1 : 0; }));
  }
  EXPECT_FALSE(waits.Open(LeasedEntry(files.folder(), names[held]), [](LeaseWaits::Opened, const struct stat&) {}))
      << "an owner's queue took one open more than its bound";
  ASSERT_TRUE(WaitUntil([&] { return LeaseWaits::Waiting() >= waitingBefore + LeaseWaits::kMaxWaitingPerOwner; }));

  const auto start = Clock::now();
  auto opened = waits.OpenWithin(LeasedEntry(files.folder(), "other"), Files::LeaseBreakBound(), nullptr);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_LT(SecondsSince(start), 30.0) << "another owner's file waited for the first owner's leases";
  EXPECT_EQ(ReadAll(opened->get()), "other's bytes");
  EXPECT_EQ(keptOpened.load(), 0);
  EXPECT_LE(LeaseWaits::Waiting(), waitingBefore + LeaseWaits::kMaxWaitingPerOwner);
  EXPECT_EQ(BoundedRead::ReadsInFlight(), 0u);
  waits.Stop();
  keeper.Kill();  // the leases go with their holder: the waiting opens end, and the queued are forgotten
  EXPECT_TRUE(WaitUntil([&] { return LeaseWaits::Waiting() <= waitingBefore; }));
  EXPECT_EQ(keptOpened.load(), 0) << "an open was handed over after Stop";
}

// A wait in OpenWithin ends at its bound or at Stop, and a `done` never runs after Stop returned.
TEST(LeaseWaitsConcurrency, AWaitEndsAtItsBoundOrAtStop) {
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
TEST(LeaseWaitsConcurrency, OpenAsksTheLeasedFilesFileSystemNothing) {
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
TEST(LeaseWaitsConcurrency, FilesOnFuseNeverUseUpTheWaitsOfOtherOwners) {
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
