// The mount-table parser: fields, optional fields, escapes, and lines it must skip.

#include <gtest/gtest.h>

#include "Platform/DiskArbitration/MountInfo.h"

namespace Platform::DiskArbitration {
namespace {

TEST(MountInfo, ParsesFieldsAroundTheOptionalOnes) {
  const auto entries = ParseMountInfo(
      "28 1 254:0 / / rw,relatime shared:1 master:2 - ext4 /dev/vda rw\n"
      "29 28 0:26 /sub /mnt/with\\040space\\134x ro - nfs4 srv:/export rw,vers=4\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].major, 254u);
  EXPECT_EQ(entries[0].minor, 0u);
  EXPECT_EQ(entries[0].mountPoint, "/");
  EXPECT_EQ(entries[0].fsType, "ext4");
  EXPECT_EQ(entries[0].source, "/dev/vda");
  EXPECT_EQ(entries[1].root, "/sub");
  EXPECT_EQ(entries[1].mountPoint, "/mnt/with space\\x");
  EXPECT_EQ(entries[1].fsType, "nfs4");
}

TEST(MountInfo, SkipsMalformedLinesAndKeepsTheRest) {
  struct Case {
    const char* line;
  } cases[] = {
      {"28 1 254:0 / / rw - ext4"},                      // no source
      {"28 1 254:0 / / rw shared:1 ext4 /dev/vda rw"},   // no separator
      {"28 1 2540 / / rw - ext4 /dev/vda rw"},           // no colon in the device
      {"28 1 x:0 / / rw - ext4 /dev/vda rw"},            // not a number
      {"28 1 1:99999999999 / / rw - ext4 /dev/vda rw"},  // beyond 32 bits
      {"28 1 8:1 / relative rw - ext4 /dev/sda1 rw"},    // mount point not absolute
      {"28 1 8:1 / /mnt\\7 rw - ext4 /dev/sda1 rw"},     // a cut escape stays as it is (kept)
      {""},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(c.line) + "\n30 1 8:2 / /ok rw - xfs /dev/sda2 rw";
    const auto entries = ParseMountInfo(text);
    ASSERT_FALSE(entries.empty()) << c.line;
    EXPECT_EQ(entries.back().mountPoint, "/ok") << c.line;
    const bool kept = std::string(c.line).find("\\7") != std::string::npos;
    EXPECT_EQ(entries.size(), kept ? 2u : 1u) << c.line;
    if (kept) EXPECT_EQ(entries.front().mountPoint, "/mnt\\7");
  }
}

TEST(MountInfo, NetworkFileSystems) {
  EXPECT_TRUE(IsNetworkFileSystem("nfs"));
  EXPECT_TRUE(IsNetworkFileSystem("cifs"));
  EXPECT_FALSE(IsNetworkFileSystem("ext4"));
  EXPECT_FALSE(IsNetworkFileSystem("nfsd"));
}

}  // namespace
}  // namespace Platform::DiskArbitration
