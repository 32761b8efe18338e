#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "Platform/FileSystems/FileSystems.h"

namespace {

using Platform::MountLine;

TEST(FileSystems, MountInfoLinesGiveIdDeviceTypeAndSource) {
  struct Case {
    const char* line;
    bool ok;
    int id;
    unsigned major, minor;
    const char* type;
    const char* source;
  };
  const Case cases[] = {
      {"36 35 98:0 /root /mnt rw,noatime master:1 - ext3 /dev/root rw,errors=continue", true, 36, 98, 0, "ext3",
       "/dev/root"},
      {"28 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard", true, 28, 254, 0, "ext4", "/dev/vda"},
      {"40 28 0:50 / /mnt/with\\040space rw - fuse.sshfs user@host:/a\\040b rw", true, 40, 0, 50, "fuse.sshfs",
       "user@host:/a b"},
      {"41 28 0:51 / /m rw - nfs4 server:/export rw", true, 41, 0, 51, "nfs4", "server:/export"},
      {"", false, 0, 0, 0, "", ""},
      {"x 28 254:0 / / rw - ext4 /dev/vda rw", false, 0, 0, 0, "", ""},
      {"28 1 254 / / rw - ext4 /dev/vda rw", false, 0, 0, 0, "", ""},
      {"28 1 254:0 / / rw ext4 /dev/vda rw", false, 0, 0, 0, "", ""},
      {"28 1 254:0 / / rw - ext4", false, 0, 0, 0, "", ""},
      {"28 1 254:0 / / rw - ext4 /dev/a\\05", true, 28, 254, 0, "ext4", "/dev/a\\05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    MountLine line;
    ASSERT_EQ(Platform::ParseMountInfoLine(c.line, &line), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(line.mountId, c.id);
    EXPECT_EQ(line.major, c.major);
    EXPECT_EQ(line.minor, c.minor);
    EXPECT_EQ(line.type, c.type);
    EXPECT_EQ(line.source, c.source);
  }
}

TEST(FileSystems, OnlyLocalDiskFileSystemsReadAsTheAcceptedName) {
  EXPECT_EQ(Platform::LocalFileSystemName(0xEF53), "apfs");
  EXPECT_EQ(Platform::LocalFileSystemName(0x58465342), "apfs");
  EXPECT_EQ(Platform::LocalFileSystemName(0x9123683E), "apfs");
  EXPECT_EQ(Platform::LocalFileSystemName(0xF2F52010), "apfs");
  EXPECT_EQ(Platform::LocalFileSystemName(0x794C7630), "apfs");
  EXPECT_EQ(Platform::LocalFileSystemName(0x01021994), "");  // tmpfs
  EXPECT_EQ(Platform::LocalFileSystemName(0x6969), "");      // nfs
  EXPECT_EQ(Platform::LocalFileSystemName(0x65735546), "");  // fuse
}

// The real describer on this machine: a file in the working folder lies on a mount with a source.
TEST(FileSystems, ARealFileHasATypeAndAMountSource) {
  char name[] = "fs-describe-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  Platform::FileSystemDescription description;
  EXPECT_EQ(Platform::DescribeFileSystem(fd, &description), 0);
  EXPECT_FALSE(description.typeName.empty());
  EXPECT_FALSE(description.mountedFrom.empty());
  close(fd);
  unlink(name);
  EXPECT_EQ(Platform::DescribeFileSystem(-1, &description), EBADF);
}

}  // namespace
