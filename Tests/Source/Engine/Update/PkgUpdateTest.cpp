#include "Source/Engine/Update/PkgUpdate.h"

#include "Tests/Source/Engine/Update/ControlToolStandIn.h"

#include <gtest/gtest.h>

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
      {"Qv_007.pkgenc", STATUS_SUCCESS, "007"},  // as written: the tool names its files with it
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

}  // namespace
}  // namespace Actors::Update
