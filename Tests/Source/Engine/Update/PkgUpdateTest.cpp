#include "Source/Engine/Update/PkgUpdate.h"

#include "Tests/Source/Engine/Update/ControlToolStandIn.h"

#include "Platform/Clock/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace Actors::Update {
namespace {

TEST(PkgUpdate, PackageNumberFromName) {
  struct Case {
    std::string name;
    NTSTATUS expected;
    std::string number;
  } cases[] = {
      {"Qv_123.pkgenc", STATUS_SUCCESS, "123"},  // 13 characters: the 4th to 6th are the number
      {"Qv_0.pkgenc", STATUS_INVALID_PARAMETER, ""},
      {"Qv_000.pkgenc", STATUS_INVALID_PARAMETER, ""},
      {"Qv_007.pkgenc", STATUS_SUCCESS, "007"},         // as written: the tool names its files with it
      {"Qv_.pkgenc", STATUS_INVALID_PARAMETER, ""},     // 10 characters
      {"Qv_1x3.pkgenc", STATUS_INVALID_PARAMETER, ""},  // not all digits
      {"Qv_-12.pkgenc", STATUS_INVALID_PARAMETER, ""},
      {"Qv_ 12.pkgenc", STATUS_INVALID_PARAMETER, ""},
      {"Qv_" + std::string(69, '9') + ".pkgenc", STATUS_SUCCESS, std::string(69, '9')},
      {"Qv_" + std::string(70, '9') + ".pkgenc", STATUS_INVALID_PARAMETER, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string number;
    EXPECT_EQ(PackageNumberFromName(c.name, &number), c.expected);
    EXPECT_EQ(number, c.number);
  }
}

// The control tool is a recording stand-in under a temporary root.
class PkgUpdateRun : public ::testing::Test {
 protected:
  std::string Calls() const { return tool_.Calls(); }
  Testing::ControlToolStandIn tool_;
};

TEST_F(PkgUpdateRun, RunsApplyUpdateWithTheNumber) {
  EXPECT_EQ(PerformUpdate("Qv_123.pkgenc"), STATUS_SUCCESS);
  EXPECT_EQ(Calls(), "apply-update 123\n");
}

TEST_F(PkgUpdateRun, RefusedNameRunsNothing) {
  EXPECT_EQ(PerformUpdate("Qv_0.pkgenc"), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(PerformUpdate("Qv_;rm -rf.pkgenc"), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Calls(), "");
}

// A clock on which every look finds another hour gone: to whoever times it, each step of the install
// takes far longer than any time-out. Timed waits on it end at once.
class HourPerLookClock final : public Platform::Clock {
 public:
  std::uint64_t ContinuousTicks() const override {
    return now_.fetch_add(Platform::TicksFromSeconds(3600)) + Platform::TicksFromSeconds(3600);
  }
  timespec WallTime() const override { return timespec{1'700'000'000, 0}; }

 protected:
  void ParkOnce(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::uint64_t) override {
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }

 private:
  mutable std::atomic<std::uint64_t> now_{Platform::TicksFromSeconds(1000)};
};

// The tool unloads the sensor, installs, and loads it again. However long that takes, it is not cut
// off after the unload, and no second run starts on top of it.
TEST(PkgUpdateSlowInstall, RunsToItsEndOnceWithoutATimeLimit) {
  Testing::ControlToolStandIn tool("echo unloaded >> \"$steps\"\necho loaded >> \"$steps\"");
  HourPerLookClock clock;
  Platform::ScopedCurrentClock slow(clock);
  EXPECT_EQ(PerformUpdate("Qv_123.pkgenc"), STATUS_SUCCESS);
  EXPECT_EQ(tool.Steps(), "unloaded\nloaded\n");
  EXPECT_EQ(tool.Calls(), "apply-update 123\n");
}

}  // namespace
}  // namespace Actors::Update
