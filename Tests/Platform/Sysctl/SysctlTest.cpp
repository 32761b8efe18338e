#include "Platform/Sysctl/Sysctl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

TEST(Sysctl, SizeQueryReadAndPartialCopy) {
  Platform::Sysctl::SetValue("test.bytes", {7, 1}, {1, 2, 3, 4});
  std::size_t size = 0;
  ASSERT_EQ(Platform::Sysctl::ByName("test.bytes", nullptr, &size), 0);
  EXPECT_EQ(size, 4u);

  std::uint8_t buffer[8] = {};
  size = sizeof buffer;
  ASSERT_EQ(Platform::Sysctl::ByName("test.bytes", buffer, &size), 0);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(buffer[3], 4);

  const int mib[] = {7, 1};
  std::uint8_t small[2] = {};
  size = sizeof small;
  errno = 0;
  EXPECT_EQ(Platform::Sysctl::ByMib(mib, 2, small, &size), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(small[1], 2);

  const int prefixOnly[] = {7};
  errno = 0;
  EXPECT_EQ(Platform::Sysctl::ByMib(prefixOnly, 1, nullptr, &size), -1);
  EXPECT_EQ(errno, ENOENT);
  const std::uint8_t value = 1;
  EXPECT_EQ(Platform::Sysctl::ByName("test.bytes", nullptr, &size, &value, 1), -1);
  EXPECT_EQ(errno, EPERM);

  Platform::Sysctl::RemoveValue("test.bytes");
  EXPECT_EQ(Platform::Sysctl::ByName("test.bytes", nullptr, &size), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(Sysctl, WritesGoToTheEntrysWriterAfterTheOldValueIsRead) {
  std::vector<std::uint8_t> stored = {'a', 0};
  Platform::Sysctl::SetProvider("test.writable", {}, [&] { return std::optional(stored); });
  EXPECT_FALSE(Platform::Sysctl::SetWriter("test.absent", [](auto) { return 0; }));
  ASSERT_TRUE(Platform::Sysctl::SetWriter("test.writable", [&](std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return EINVAL;
    stored.assign(bytes.begin(), bytes.end());
    return 0;
  }));
  const std::uint8_t next[] = {'b', 'c', 0};
  char old[4] = {};
  std::size_t size = sizeof old;
  ASSERT_EQ(Platform::Sysctl::ByName("test.writable", old, &size, next, sizeof next), 0);
  EXPECT_EQ(std::string(old, size), std::string("a\0", 2));  // the value before the write
  EXPECT_EQ(stored, std::vector<std::uint8_t>(next, next + 3));
  errno = 0;
  EXPECT_EQ(Platform::Sysctl::ByName("test.writable", nullptr, nullptr, next, 0), -1);
  EXPECT_EQ(errno, EINVAL);  // the writer's refusal
  EXPECT_EQ(stored.size(), 3u);
  Platform::Sysctl::RemoveValue("test.writable");
}

TEST(Sysctl, BootSessionUuidIsTheLinuxBootId) {
  std::size_t size = 0;
  ASSERT_EQ(Platform::Sysctl::ByName(Platform::Sysctl::kBootSessionUuidName, nullptr, &size), 0);
  ASSERT_EQ(size, 37u);  // 36 characters and the terminator
  char text[37];
  ASSERT_EQ(Platform::Sysctl::ByName(Platform::Sysctl::kBootSessionUuidName, text, &size), 0);
  EXPECT_EQ(text[36], '\0');
  // Lower-case 8-4-4-4-12 hexadecimal groups.
  for (int i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    EXPECT_TRUE(dash ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) << text << " at " << i;
  }
}

}  // namespace
