// The sensor's sysctl values: the install guard's lock, unlock and reset by token, and "qv.config"
// following the kext tools' state.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "Platform/KernelSim/KextState.h"
#include "Platform/KernelSim/SensorSysctls.h"
#include "Platform/Sysctl/Sysctl.h"
#include "Tests/Platform/Root/TemporaryRoot.h"

namespace {

using Platform::KernelSim::SensorSysctls;

std::string ReadGuard() {
  char text[32] = {};
  std::size_t size = sizeof text;
  if (Platform::Sysctl::ByName(SensorSysctls::kInstallGuardName, text, &size) != 0)
    return "errno " + std::to_string(errno);
  return std::string(text, size);
}

int WriteGuard(const std::string& text) {
  errno = 0;
  return Platform::Sysctl::ByName(SensorSysctls::kInstallGuardName, nullptr, nullptr, text.data(), text.size()) == 0
             ? 0
             : errno;
}

TEST(SensorSysctls, TheInstallGuardOpensOnlyForTheValidTokenOfAllowedLength) {
  TemporaryRoot root;
  SensorSysctls sysctls;
  const std::string token(200, 't');
  sysctls.SetMaintenanceToken(token);
  EXPECT_EQ(ReadGuard(), std::string("Enabled\0", 8));

  struct Case {
    std::string written;
    int error;
    bool lockedAfter;
  };
  const Case cases[] = {
      {"unlock:", EINVAL, true},                                 // no token
      {"unlock:" + token + "t", EINVAL, true},                   // 201 bytes
      {"unlock:wrong", EINVAL, true},                            // not the token
      {"unlock:" + std::string(199, 't') + '\0', EINVAL, true},  // a NUL inside
      {"open:" + token, EINVAL, true},                           // no such command
      {"unlock:" + token, 0, false},                             // 200 bytes, valid
      {"lock:", 0, true},
      {"reset:" + token, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written.substr(0, 12));
    EXPECT_EQ(WriteGuard(c.written), c.error);
    EXPECT_EQ(sysctls.GuardLocked(), c.lockedAfter);
  }
  EXPECT_EQ(ReadGuard(), std::string("Disabled\0", 9));
  EXPECT_EQ(sysctls.GuardResets(), 1u);
  EXPECT_EQ(sysctls.GuardWrites().size(), std::size(cases));

  sysctls.SetGuardPresent(false);
  EXPECT_EQ(ReadGuard(), "errno " + std::to_string(ENOENT));
  EXPECT_EQ(WriteGuard("unlock:" + token), ENOENT);
}

TEST(SensorSysctls, ConfigIsPresentWhileTheSensorIsLoaded) {
  TemporaryRoot root;
  SensorSysctls sysctls;
  std::size_t size = 0;
  EXPECT_EQ(Platform::Sysctl::ByName(SensorSysctls::kConfigName, nullptr, &size), -1);
  EXPECT_EQ(errno, ENOENT);

  Platform::KernelSim::KextState state;
  state.MarkLoaded("com.quorvantine.sensor.QVAA", "/x/");
  ASSERT_TRUE(state.Save());
  EXPECT_EQ(Platform::Sysctl::ByName(SensorSysctls::kConfigName, nullptr, &size), -1);  // a module is not the sensor
  state.MarkLoaded("com.quorvantine.sensor", "/y/");
  ASSERT_TRUE(state.Save());
  EXPECT_EQ(Platform::Sysctl::ByName(SensorSysctls::kConfigName, nullptr, &size), 0);
  EXPECT_GT(size, 0u);

  sysctls.ForceConfigPresent(false);
  EXPECT_EQ(Platform::Sysctl::ByName(SensorSysctls::kConfigName, nullptr, &size), -1);
  sysctls.ForceConfigPresent(std::nullopt);
  EXPECT_EQ(Platform::Sysctl::ByName(SensorSysctls::kConfigName, nullptr, &size), 0);
}

TEST(SensorSysctls, TheValuesGoWithTheObject) {
  { SensorSysctls sysctls; }
  std::size_t size = 0;
  EXPECT_EQ(Platform::Sysctl::ByName(SensorSysctls::kInstallGuardName, nullptr, &size), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
