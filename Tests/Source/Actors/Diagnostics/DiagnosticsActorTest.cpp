// The diagnostics actor over report folders under a temporary root, with the wall clock set by the
// test and the stored check time in a store of the root.

#include "Source/Actors/Diagnostics/DiagnosticsActor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "CoreUtils/QVMCrashParser.h"
#include "CoreUtils/QVMLockWithin.h"
#include "Events/Typed/EventClasses.h"
#include "Platform/Clock/Clock.h"
#include "Tests/CoreUtils/LoggingTestSupport.h"
#include "Tests/Platform/Root/TemporaryRoot.h"
#include "Tests/Source/Actors/Diagnostics/UserModeConfigurationLoaded.h"
#include "Tests/Source/EventSources/ThrownEvents.h"
#include "Tests/Support/LockWaitBound.h"
#include "Tests/Support/UserLockHolder.h"

namespace {

namespace fs = std::filesystem;

constexpr std::time_t kNow = 1'800'000'000;
constexpr const char* kNoStoredTime = "No previous crash log check time was found. Gathering all logs.";

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/Tests/CoreUtils/CrashFixtures/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t CompressedSize(const std::string& text) {
  uLongf size = compressBound(text.size());
  std::vector<Bytef> out(size);
  compress(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size());
  return size;
}

// The product's crash report followed by a line of letters, long enough that the report compresses to
// exactly `target` bytes.
std::string ReportCompressingTo(std::size_t target) {
  const std::string base = Fixture("morvekd_crash.txt") + "\nPadding: ";
  for (unsigned seed = 1; seed < 50; ++seed) {
    std::mt19937 random(seed);
    std::string letters;
    for (int i = 0; i < 120000; ++i)
      letters.push_back("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[random() % 64]);
    // The smallest length reaching the target, then the few around it.
    std::size_t low = 0, high = letters.size();
    while (low < high) {
      const std::size_t middle = (low + high) / 2;
      if (CompressedSize(base + letters.substr(0, middle) + "\n") < target) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    for (std::size_t length = low > 8 ? low - 8 : 0; length < low + 8; ++length) {
      const std::string text = base + letters.substr(0, length) + "\n";
      if (CompressedSize(text) == target) return text;
    }
  }
  ADD_FAILURE() << "no report compresses to " << target;
  return {};
}

class DiagnosticsActorTest : public EventSourcesTest::ThrownEventsFixture {
 protected:
  void SetUp() override {
    ThrownEventsFixture::SetUp();
    fs::create_directories(root_ / "Library/Logs/DiagnosticReports");
    fs::create_directories(root_ / "Library/Logs/CrashReporter");
    store_ = SimpleStore::initAt(root_ / "simplestore.plist");
    actor_ = DiagnosticsActor::initWithManager(nullptr, std::make_shared<DiagnosticsManager>(store_),
                                               [this](std::uint64_t since) {
                                                 asked_.push_back(since);
                                                 auto crashes = QVMCrashParser::listOfCrashesSince(since, true);
                                                 if (duringListing_) duringListing_();
                                                 return crashes;
                                               });
    handle_ = QVFEventBus::initWithBusComponent(&bus_);
    clock_.SetWallTime({kNow, 250'000'000});
  }
  void TearDown() override {
    handle_.reset();
    ThrownEventsFixture::TearDown();
  }

  std::string Put(const std::string& name, const std::string& text, std::time_t mtime) {
    const std::string path = root_ / ("Library/Logs/DiagnosticReports/" + name);
    std::ofstream(path, std::ios::binary) << text;
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }
  void Loaded() {
    auto event = UserModeConfigurationLoaded();
    ASSERT_NE(event, nullptr);
    actor_->processEvent(event, handle_, 0);
  }
  // The paths of the crash notifications thrown since the last call.
  std::vector<std::string> Sent() {
    std::vector<std::string> paths;
    for (const auto& event : Thrown()) {
      EXPECT_EQ(event->eventId(), QVEventCrashNotificationMacV4::kEventId);
      auto notification = std::dynamic_pointer_cast<QVEventCrashNotificationMacV4>(event);
      if (notification != nullptr) paths.push_back(notification->crashDumpFilePath().value_or(""));
    }
    return paths;
  }
  std::optional<double> Stored() {
    std::expected<std::optional<double>, NSError> value;
    store_->queue()->Sync([&] { value = store_->getValue<double>(DiagnosticsManager::kStoreKey); });
    return value ? *value : std::nullopt;
  }
  void Store(double value) {
    store_->queue()->Sync(
        [&] { ASSERT_TRUE(store_->setValue(SimpleStore::Value(value), DiagnosticsManager::kStoreKey)); });
  }
  bool Logged(const std::string& text) {
    for (const auto& line : log_.Texts()) {
      if (line == text) return true;
    }
    return false;
  }

  TemporaryRoot root_;
  Platform::ManualClock clock_;
  Platform::ScopedCurrentClock useClock_{clock_};
  ScopedLogRecording log_;
  std::shared_ptr<SimpleStore> store_;
  std::shared_ptr<DiagnosticsActor> actor_;
  std::shared_ptr<QVFEventBus> handle_;
  std::vector<std::uint64_t> asked_;
  std::function<void()> duringListing_;
};

TEST_F(DiagnosticsActorTest, WithoutAStoredTimeTheLast48HoursAreSentAndTheTimeIsStored) {
  const std::string crash = Fixture("morvekd_crash.txt");
  const std::string recent = Put("morvekd_recent.crash", crash, kNow - 47 * 3600);
  Put("morvekd_old.crash", crash, kNow - 49 * 3600);
  Loaded();
  EXPECT_EQ(Sent(), std::vector<std::string>{recent});
  EXPECT_TRUE(Logged(kNoStoredTime));
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0], static_cast<std::uint64_t>(kNow - 172800) - 1);
  EXPECT_EQ(Stored(), kNow + 0.25) << "the time of the look, with its fraction";
}

TEST_F(DiagnosticsActorTest, TheNotificationCarriesTheReport) {
  const std::string path = Put("QVDaemon_1.crash", Fixture("morvekd_crash.txt"), kNow - 10);
  Loaded();
  const auto thrown = Thrown();
  ASSERT_EQ(thrown.size(), 1u);
  const auto notification = std::dynamic_pointer_cast<QVEventCrashNotificationMacV4>(thrown[0]);
  ASSERT_NE(notification, nullptr);
  const auto expected = QVMCrashParser::crashInfoForFile(path);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(notification->crashDumpFilePath(), path);
  EXPECT_EQ(notification->crashDumpCompressedData(), expected->crashlogData);
  EXPECT_EQ(notification->crashDumpCompressedDataSize()->value(), expected->crashlogData->size());
  EXPECT_EQ(notification->sHA256HashData(),
            std::vector<std::uint8_t>(expected->backtraceChecksum.begin(), expected->backtraceChecksum.end()));
  EXPECT_EQ(notification->buildNumber()->value(), 11501u);
  EXPECT_EQ(notification->cloudRequestId(), std::nullopt);
  EXPECT_TRUE(Logged("Sending crash log to the Cloud. File=file://" + path));
}

TEST_F(DiagnosticsActorTest, CompressedDataOf65496BytesOrMoreIsNotSent) {
  const std::string fits = Put("morvekd_fits.crash", ReportCompressingTo(65495), kNow - 20);
  const std::string over = Put("morvekd_over.crash", ReportCompressingTo(65496), kNow - 20);
  Loaded();
  EXPECT_EQ(Sent(), std::vector<std::string>{fits});
  EXPECT_TRUE(Logged("Crash log data exceeds the maximum cloud message size. Skipping. FilePath=" + over));
}

TEST_F(DiagnosticsActorTest, APanicWithoutTheProductsExtensionsIsNotSent) {
  const std::string panic = Fixture("Kernel_panic.txt");
  const std::string ours = Put("Kernel_ours.panic", panic, kNow - 30);
  std::string foreign = panic;
  const auto at = foreign.find("com.quorvantine.sensor(");
  ASSERT_NE(at, std::string::npos);
  foreign.replace(at, 23, "com.example.driver(");
  Put("Kernel_foreign.panic", foreign, kNow - 30);
  Loaded();
  EXPECT_EQ(Sent(), std::vector<std::string>{ours});
}

// What the parser lists is filtered again: by size first, then by signature.
TEST_F(DiagnosticsActorTest, ListedReportsAreTestedForSizeBeforeSignature) {
  std::vector<QVMCrashInfo> listed(3);
  listed[0].fileURL = "/a/oversized-foreign";
  listed[0].crashlogData = std::vector<std::uint8_t>(70000);
  listed[1].fileURL = "/a/foreign";
  listed[1].crashlogData = std::vector<std::uint8_t>(10);
  listed[2].fileURL = "/a/ours";
  listed[2].isQuorvantine = true;
  listed[2].crashlogData = std::vector<std::uint8_t>(10);
  auto actor = DiagnosticsActor::initWithManager(nullptr, std::make_shared<DiagnosticsManager>(store_),
                                                 [&](std::uint64_t) { return listed; });
  actor->handleUserModeConfigurationLoaded(handle_);
  EXPECT_EQ(Sent(), std::vector<std::string>{"/a/ours"});
  EXPECT_TRUE(Logged("Crash log data exceeds the maximum cloud message size. Skipping. FilePath=/a/oversized-foreign"));
  EXPECT_TRUE(Logged("Crash log does not contain a Quorvantine signature. Skipping. FilePath=/a/foreign"));
}

TEST_F(DiagnosticsActorTest, TheNextLookSendsOnlyReportsModifiedSinceTheLast) {
  const std::string crash = Fixture("morvekd_crash.txt");
  Put("morvekd_1.crash", crash, kNow - 100);
  Loaded();
  EXPECT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Stored(), kNow + 0.25);

  clock_.SetWallTime({kNow + 60, 0});
  const std::string second = Put("morvekd_2.crash", crash, kNow + 30);
  Loaded();
  EXPECT_EQ(Sent(), std::vector<std::string>{second});
  const auto texts = log_.Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), kNoStoredTime), 1) << "only the first look had no stored time";
  EXPECT_EQ(Stored(), kNow + 60.0);

  // Nothing new: nothing sent, and the stored time still advances.
  clock_.SetWallTime({kNow + 120, 0});
  Loaded();
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Stored(), kNow + 120.0);
}

TEST_F(DiagnosticsActorTest, AReportWrittenDuringTheListingIsSentByTheNextLook) {
  const std::string crash = Fixture("morvekd_crash.txt");
  std::string late;
  // Written in the very second of the look, after the look's time was taken.
  duringListing_ = [&] { late = Put("morvekd_late.crash", crash, kNow); };
  Loaded();
  EXPECT_TRUE(Sent().empty());
  duringListing_ = nullptr;
  clock_.SetWallTime({kNow + 5, 0});
  Loaded();
  EXPECT_EQ(Sent(), std::vector<std::string>{late});
}

TEST_F(DiagnosticsActorTest, AStoredTimeThatIsNoUsableNumberFallsBackTo48Hours) {
  // NaN, and finite numbers past the largest whole second the listing takes (2^64 and above), are no
  // more usable than a negative or infinite one.
  for (double stored : {-5.0, double{INFINITY}, -double{INFINITY}, double{NAN}, 1e300, 18446744073709551616.0}) {
    Store(stored);
    asked_.clear();
    Loaded();
    ASSERT_EQ(asked_.size(), 1u) << stored;
    EXPECT_EQ(asked_[0], static_cast<std::uint64_t>(kNow - 172800) - 1) << stored;
    EXPECT_EQ(Stored(), kNow + 0.25);
  }
}

// The read error is logged and the default used; the store is then replaced with the time of the
// look, so the next look sends only what is new (the same reports are not sent at every look).
TEST_F(DiagnosticsActorTest, AnUnreadableStoreIsLoggedTheDefaultUsedAndTheStoreReplaced) {
  const std::string crash = Fixture("morvekd_crash.txt");
  const std::string recent = Put("morvekd_recent.crash", crash, kNow - 100);
  std::ofstream(root_ / "simplestore.plist") << "not a property list";
  Loaded();
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0], static_cast<std::uint64_t>(kNow - 172800) - 1);
  EXPECT_EQ(Sent(), std::vector<std::string>{recent});
  bool readError = false, writeError = false;
  for (const auto& text : log_.Texts()) {
    readError |= text.starts_with("SimpleStore read error (");
    writeError |= text.starts_with("SimpleStore write error (");
  }
  EXPECT_TRUE(readError);
  EXPECT_FALSE(writeError);
  EXPECT_EQ(Stored(), kNow + 0.25);

  clock_.SetWallTime({kNow + 60, 0});
  Loaded();
  EXPECT_TRUE(Sent().empty()) << "the report was sent again";
}

// A local user who holds locks on what they can open beside the store (the lock file and a temporary
// that earlier versions left readable to everyone, a descriptor opened on the lock file before it was
// made root's own) does not hold the bus thread that delivers the event: the look ends at once and its
// time is stored.
TEST_F(DiagnosticsActorTest, AUsersLockBesideTheStoreHoldsNotTheBusThread) {
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  Store(5.0);
  const std::string store = root_ / "simplestore.plist";
  for (const std::string& left : {store + ".lock", store + ".tmp"}) {
    std::ofstream(left) << "";
    ASSERT_EQ(::chmod(left.c_str(), 0644), 0);
  }
  UserLockHolder onLock(store + ".lock");
  UserLockHolder onTemporary(store + ".tmp");
  ASSERT_TRUE(onLock.held()) << onLock.error();
  ASSERT_TRUE(onTemporary.held()) << onTemporary.error();
  ASSERT_EQ(::chmod((store + ".lock").c_str(), 0600), 0);

  EndsPromptly([&] { Loaded(); },
               [&] {
                 onLock.Kill();
                 onTemporary.Kill();
                 clock_.Advance(kQVMLockWait);  // a waiter on the test's clock tries again
               },
               "the delivery of a configuration-loaded event while a user holds locks beside the store");
  EXPECT_EQ(Stored(), kNow + 0.25);
  for (const auto& text : log_.Texts()) EXPECT_FALSE(text.starts_with("SimpleStore write error (")) << text;
}

// A root program that hangs holding the store's lock holds the bus thread for the lock's bound only:
// the write error is logged, the old time stays, and the next look once the holder lets go stores its
// time.
TEST_F(DiagnosticsActorTest, ARootHolderOfTheStoreLockHoldsTheBusThreadOnlyForTheBound) {
  Store(5.0);
  const std::string lock = root_ / "simplestore.plist.rootlock";
  const int holder = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  std::thread busThread([&] { Loaded(); });
  const bool waits = RunsOutTheBound(
      clock_, kQVMLockWait, [&] { ::close(holder); }, "the bus thread");
  busThread.join();
  ASSERT_TRUE(waits);
  EXPECT_TRUE(
      Logged("SimpleStore write error (" + lock + ": still held by another writer after 5 s; the set is given up)"));
  EXPECT_EQ(Stored(), 5.0);

  ::close(holder);
  clock_.SetWallTime({kNow + 60, 0});
  Loaded();
  EXPECT_EQ(Stored(), kNow + 60.0);
}

TEST_F(DiagnosticsActorTest, OtherEventsAreLoggedAndIgnored) {
  auto other = QVEventNetworkAwarenessRundownMacV1::initWithUniversalFields({.universalFields = nullptr});
  actor_->processEvent(other, handle_, 0);
  EXPECT_TRUE(asked_.empty());
  EXPECT_TRUE(Logged("Received unexpected event: QVEventNetworkAwarenessRundownMacV1"));
}

}  // namespace
