#include "NtCompat/FileTime.h"
#include "NtCompat/Guid.h"
#include "NtCompat/KernReturn.h"
#include "NtCompat/Status.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

TEST(FileTimeTest, ConvertsPosixTime) {
  EXPECT_EQ(QvFileTimeFromPosix(0, 0), 116444736000000000ULL);
  // 2001-09-09 01:46:40.123456789 UTC; the sub-tick nanoseconds are truncated.
  EXPECT_EQ(QvFileTimeFromPosix(1'000'000'000, 123'456'789),
            116444736000000000ULL + 10'000'000'000'000'000ULL + 1'234'567ULL);
  // Far beyond what (seconds x 10^9) could hold in 64 bits.
  EXPECT_EQ(QvFileTimeFromPosix(100'000'000'000ULL, 99), 116444736000000000ULL + 1'000'000'000'000'000'000ULL);
}

TEST(GuidTest, UuidBytesRoundTripInWindowsOrder) {
  const UuidBytes uuid{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
  const GUID g = GuidFromUuidBytes(uuid);
  EXPECT_EQ(g.Data1, 0x01234567u);
  EXPECT_EQ(g.Data2, 0x89ABu);
  EXPECT_EQ(g.Data3, 0xCDEFu);
  EXPECT_EQ(g.Data4[0], 0x10);
  EXPECT_EQ(g.Data4[7], 0xFE);
  EXPECT_EQ(GuidToUuidBytes(g), uuid);
}

TEST(StatusTest, ClassesOfCodes) {
  EXPECT_TRUE(NT_SUCCESS(STATUS_SUCCESS));
  EXPECT_TRUE(NT_SUCCESS(STATUS_TIMEOUT));
  EXPECT_TRUE(NT_SUCCESS(STATUS_QV_EVENT_NEEDED));
  EXPECT_TRUE(NT_INFORMATION(STATUS_QV_EVENT_NOT_NEEDED));
  EXPECT_FALSE(NT_SUCCESS(STATUS_UNSUCCESSFUL));
  EXPECT_TRUE(NT_ERROR(QvStatus(0xE0010001)));
  EXPECT_FALSE(NT_SUCCESS(STATUS_BUFFER_OVERFLOW));
  EXPECT_TRUE(NT_WARNING(STATUS_NO_MORE_ENTRIES));
  static_assert(!std::is_convertible_v<kern_return_t, NTSTATUS>, "kernel returns must not pass for statuses");
  EXPECT_EQ(KernReturnValue(kIOReturnNotFound), -536870160);
}

}  // namespace
