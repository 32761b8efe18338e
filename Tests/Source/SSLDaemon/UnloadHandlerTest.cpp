#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <sstream>

#include "Platform/Clock/Clock.h"
#include "Platform/KernelSim/KextState.h"
#include "Source/SSLDaemon/Kext/KextHandler.h"
#include "Tests/Source/SSLDaemon/HandlerFixture.h"
#include "Tests/Source/SSLDaemon/StubTools.h"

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
  static bool WaitFor(int code) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::milliseconds(kWaitMs), [&] { return status == code; });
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
    QvdHandlers::SetProcessEnd(nullptr);
    HandlerFixture::TearDown();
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
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock scoped(clock);
  EXPECT_EQ(StatusOf(Unload(1)), 0u);
  clock.WaitForWaiters(1);
  EXPECT_TRUE(SensorLoaded());  // nothing stopped before the pause ends
  EXPECT_TRUE(StubTools::LaunchctlCalls().empty());
  clock.Advance(Platform::TicksFromSeconds(10));

  ASSERT_TRUE(Ending::WaitFor(0));
  EXPECT_FALSE(SensorLoaded());
  EXPECT_EQ(StubTools::LaunchctlCalls(),
            (std::vector<std::string>{"bootout system/com.quorvantine.morvekd", "bootout system/com.quorvantine.userdaemon"}));
  EXPECT_FALSE(HasLog("Failed to stop morvekd"));          // 36 counts as done
  EXPECT_TRUE(WaitForLog("Failed to stop QvDaemon: "));  // 0 does not
  EXPECT_TRUE(StubTools::MorvekctlCalls().empty());
  EXPECT_EQ(KextHandler::ReferenceCount(), 0);
}

TEST_F(UnloadHandlerTest, UninstallRunsTheControlToolInASessionOfItsOwn) {
  StubTools::InstallLaunchctl();
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock scoped(clock);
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
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock scoped(clock);
  EXPECT_EQ(StatusOf(Unload(1)), 0u);
  EXPECT_EQ(StatusOf(Unload(1)), 0u);
  clock.WaitForWaiters(2);
  clock.Advance(Platform::TicksFromSeconds(10));

  ASSERT_TRUE(Ending::WaitFor(0));
  // The second worker's unload finds nothing loaded and retries its tool on the clock; both workers
  // are through their bootouts once four calls are recorded.
  for (int i = 0; i < 1000 && StubTools::LaunchctlCalls().size() < 4; ++i) {
    if (clock.WaitForWaitersFor(1, 10)) clock.Advance(Platform::TicksFromSeconds(1));
  }
  ASSERT_EQ(StubTools::LaunchctlCalls().size(), 4u);
  std::unique_lock guard(Ending::lock);
  EXPECT_FALSE(Ending::changed.wait_for(guard, std::chrono::milliseconds(500), [] { return Ending::calls > 1; }))
      << "the process was ended " << Ending::calls << " times";
}

}  // namespace
