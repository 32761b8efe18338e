#include "Platform/Root/Root.h"

#include <gtest/gtest.h>

namespace {

class RootTest : public ::testing::Test {
 protected:
  void SetUp() override { saved = Platform::RootPrefix(); }
  void TearDown() override { Platform::SetRootPrefix(saved); }
  std::string saved;
};

TEST_F(RootTest, MapsAbsolutePathsUnderThePrefix) {
  struct Case {
    const char* prefix;
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"/", "/Library/QV/Registry.bin", "/Library/QV/Registry.bin"},
      {"", "/etc/pf.conf", "/etc/pf.conf"},
      {"/tmp/root", "/Library/QV/Registry.bin", "/tmp/root/Library/QV/Registry.bin"},
      {"/tmp/root///", "/etc/pf.conf", "/tmp/root/etc/pf.conf"},
      {"/tmp/root", "relative/file", "relative/file"},
      {"/tmp/root", "", ""},
  };
  for (const Case& c : cases) {
    Platform::SetRootPrefix(c.prefix);
    EXPECT_EQ(Platform::SystemPath(c.path), c.expected) << "prefix " << c.prefix << " path " << c.path;
  }
}

TEST_F(RootTest, PrefixIsNormalised) {
  Platform::SetRootPrefix("/tmp/x/");
  EXPECT_EQ(Platform::RootPrefix(), "/tmp/x");
  Platform::SetRootPrefix("");
  EXPECT_EQ(Platform::RootPrefix(), "/");
}

}  // namespace
