#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "CoreUtils/QVMLogging.h"
#include "Platform/Clock/Clock.h"
#include "Platform/KernelSim/KextState.h"
#include "Source/SSLDaemon/Kext/KextHandler.h"
#include "Tests/Source/SSLDaemon/HandlerFixture.h"
#include "Tests/Source/SSLDaemon/StubTools.h"
#include "Tests/Support/HangBound.h"

namespace {

using namespace HandlerTesting;

// Where the handler ends the process: the status is noted instead.
struct Ending {
  static inline std::mutex lock;
  static inline std::condition_variable changed;
  static inline int status = -1;
  static inline int calls = 0;
  static void Record(int code) {
    std::lock_guard guard(lock);
    status = code;
    ++calls;
    changed.notify_all();
  }
  // The pause runs on the manual clock; what is left takes real time (several tools are run), so a
  // hang is bounded in minutes, never in the seconds a loaded machine may need.
  static bool WaitFor(int code) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::minutes(5), [&] { return status == code; });
  }
};

class UnloadHandlerTest : public HandlerFixture {
 protected:
  void SetUp() override {
    HandlerFixture::SetUp();
    ASSERT_TRUE(Platform::KernelSim::InstallKextTools(QV_KEXT_TOOL));
    Platform::KernelSim::KextState state;
    state.MarkLoaded("com.quorvantine.sensor", "/Library/QV/kexts/Sensor.kext/");
    ASSERT_TRUE(state.Save());
    StubTools::InstallRecordingMorvekctl();
    Ending::status = -1;
    Ending::calls = 0;
    QvdHandlers::SetProcessEnd(&Ending::Record);
  }
  void TearDown() override {
    scopedClock_.reset();
    QvdHandlers::SetProcessEnd(nullptr);
    // A worker of a failed test may still be parked on the clock: it is left to it rather than freed
    // under it.
    if (HasFailure()) (void)clock_.release();
    HandlerFixture::TearDown();
  }
  // The manual clock, current until the test ends; it outlives the test's own frame.
  Platform::ManualClock& UseManualClock() {
    clock_ = std::make_unique<Platform::ManualClock>();
    scopedClock_.emplace(*clock_);
    return *clock_;
  }
  static std::vector<std::uint8_t> Unload(std::uint32_t mode, std::size_t extra = 0) {
    auto body = Words({mode});
    body.resize(body.size() + extra, 0);
    return Service::MakeRequest(0xDD0E, 1, 0x0E, body);
  }
  static bool SensorLoaded() {
    auto state = Platform::KernelSim::KextState::Load();
    return state && state->IsLoaded("com.quorvantine.sensor");
  }

  std::unique_ptr<Platform::ManualClock> clock_;
  std::optional<Platform::ScopedCurrentClock> scopedClock_;
};

TEST_F(UnloadHandlerTest, AMalformedRequestOrAnUnknownModeStopsNothingAndKeepsNoReference) {
  StubTools::InstallLaunchctl();
  const std::int16_t before = KextHandler::ReferenceCount();
  EXPECT_EQ(StatusOf(Unload(1, 4)), 0xC000003Eu);  // 20 bytes
  EXPECT_EQ(StatusOf(Unload(3)), 0xC000003Eu);
  EXPECT_EQ(StatusOf(Unload(0)), 0xC000003Eu);
  EXPECT_EQ(KextHandler::ReferenceCount(), before);
  EXPECT_TRUE(StubTools::LaunchctlCalls().empty());
  EXPECT_TRUE(StubTools::MorvekctlCalls().empty());
  EXPECT_TRUE(SensorLoaded());
  EXPECT_EQ(Ending::status, -1);
}

TEST_F(UnloadHandlerTest, UnloadAnswersFirstWaitsTenSecondsThenUnloadsAndBootsBothDaemonsOut) {
  StubTools::InstallLaunchctl({36, 0});  // morvekd's bootout under way; the daemon's own ends with 0
  Platform::ManualClock& clock = UseManualClock();
  EXPECT_EQ(StatusOf(Unload(1)), 0u);
  clock.WaitForWaiters(1);
  EXPECT_TRUE(SensorLoaded());  // nothing stopped before the pause ends
  EXPECT_TRUE(StubTools::LaunchctlCalls().empty());
  clock.Advance(Platform::TicksFromSeconds(10));

  ASSERT_TRUE(Ending::WaitFor(0));
  EXPECT_FALSE(SensorLoaded());
  EXPECT_EQ(StubTools::LaunchctlCalls(), (std::vector<std::string>{"bootout system/com.quorvantine.morvekd",
                                                                   "bootout system/com.quorvantine.userdaemon"}));
  EXPECT_FALSE(HasLog("Failed to stop morvekd"));        // 36 counts as done
  EXPECT_TRUE(WaitForLog("Failed to stop QvDaemon: "));  // 0 does not
  EXPECT_TRUE(StubTools::MorvekctlCalls().empty());
  EXPECT_EQ(KextHandler::ReferenceCount(), 0);
}

TEST_F(UnloadHandlerTest, UninstallRunsTheControlToolInASessionOfItsOwn) {
  StubTools::InstallLaunchctl();
  Platform::ManualClock& clock = UseManualClock();
  EXPECT_EQ(StatusOf(Unload(2)), 0u);
  clock.WaitForWaiters(1);
  EXPECT_TRUE(StubTools::MorvekctlCalls().empty());
  clock.Advance(Platform::TicksFromSeconds(10));

  ASSERT_TRUE(Ending::WaitFor(0));
  const auto calls = StubTools::MorvekctlCalls();
  ASSERT_EQ(calls.size(), 1u);  // one try: the tool succeeded
  std::istringstream fields(calls[0]);
  long pid = 0, session = 0;
  std::string argument;
  fields >> pid >> session >> argument;
  EXPECT_EQ(argument, "uninstall");
  EXPECT_EQ(session, pid);  // it leads a session of its own
  EXPECT_NE(session, static_cast<long>(::getsid(0)));
  EXPECT_TRUE(StubTools::LaunchctlCalls().empty());
  EXPECT_TRUE(SensorLoaded());
}

// A second unload while the first is in its pause does its work too, but the process is ended once:
// ending it twice (exit from two workers) is undefined and cuts the first exit's clean-up short.
class UnloadHandlerConcurrency : public UnloadHandlerTest {};

TEST_F(UnloadHandlerConcurrency, TwoUnloadsInFlightEndTheProcessOnce) {
  StubTools::InstallLaunchctl({36, 36, 3, 3});
  Platform::ManualClock& clock = UseManualClock();
  EXPECT_EQ(StatusOf(Unload(1)), 0u);
  EXPECT_EQ(StatusOf(Unload(1)), 0u);
  clock.WaitForWaiters(2);
  clock.Advance(Platform::TicksFromSeconds(10));

  ASSERT_TRUE(Ending::WaitFor(0));
  // The second worker's unload finds nothing loaded and retries its tool on the clock; both workers
  // are through their bootouts once four calls are recorded.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < deadline && StubTools::LaunchctlCalls().size() < 4) {
    if (clock.WaitForWaitersFor(1, 10)) clock.Advance(Platform::TicksFromSeconds(1));
  }
  ASSERT_EQ(StubTools::LaunchctlCalls().size(), 4u);
  std::unique_lock guard(Ending::lock);
  EXPECT_FALSE(Ending::changed.wait_for(guard, std::chrono::milliseconds(500), [] { return Ending::calls > 1; }))
      << "the process was ended " << Ending::calls << " times";
}

// Ends the process the real way, once the other unload in flight is through its bootouts (four tool
// calls in all, however slowly they ran) and has had a moment more to reach its wait for that end
// (the wait only makes the fault show; the process must end however the two meet).
void ExitOnceBothUnloadsAreThrough(int status) {
  const auto deadline = std::chrono::steady_clock::now() + TestSupport::kHangBound;
  while (StubTools::LaunchctlCalls().size() < 4 && std::chrono::steady_clock::now() < deadline) ::usleep(10'000);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::exit(status);
}

// In a child process of its own (the end is the real exit): two unloads through their pause, the first
// ends the process while the second waits for that end. Exit's clean-up must not wait for the second.
// (Not a concurrency suite: threads started after a fork are outside what ThreadSanitizer supports.)
TEST_F(UnloadHandlerTest, TheRealEndIsNotHeldUpByASecondUnloadWaitingForIt) {
  StubTools::InstallLaunchctl({36, 36, 36, 36});
  const auto request = Unload(1);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    QVMLogging::setLoggingLevel(QVMLogLevel{0});  // the logging queue's threads stayed in the parent
    QvdHandlers::SetProcessEnd(&ExitOnceBothUnloadsAreThrough);
    Platform::ManualClock& clock = UseManualClock();
    const auto* header = reinterpret_cast<const _USERPROTO_COMMON*>(request.data());
    std::thread first([header] { UnloadSensor(1, header); });
    std::thread second([header] { UnloadSensor(2, header); });
    clock.WaitForWaiters(2);
    clock.Advance(Platform::TicksFromSeconds(10));
    for (;;) {  // the tools' retries wait on the clock; the process ends from a worker
      if (clock.WaitForWaitersFor(1, 10)) clock.Advance(Platform::TicksFromSeconds(1));
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int status = 0;
  pid_t ended = 0;
  while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    ::usleep(20'000);
  }
  if (ended == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_EQ(ended, pid) << "the process never ended";
}

}  // namespace
