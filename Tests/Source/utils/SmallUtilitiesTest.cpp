#include "Platform/Root/Root.h"
#include "Platform/Sysctl/Sysctl.h"
#include "Source/utils/NSError.h"
#include "Source/utils/Paths.h"
#include "Source/utils/Sequence.h"
#include "Source/utils/SysctlHelper.h"
#include "Source/utils/Tuple16.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

namespace {

template <class T>
std::vector<T> Collect(AnySequence<T> sequence) {
  std::vector<T> all;
  for (const T& value : sequence) all.push_back(value);
  return all;
}

TEST(Sequences, PrefixedAndLazySuffixed) {
  EXPECT_EQ(Collect(prefixed(std::vector<int>{3, 4}, std::vector<int>{1, 2})), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(Collect(prefixed(std::vector<int>{3, 4}, std::vector<int>{})), (std::vector<int>{3, 4}));

  int calls = 0;
  auto seq = lazySuffixed(std::vector<int>{}, std::vector<std::function<int()>>{[&] { return ++calls * 10; },
                                                                                [&] { return ++calls * 10; }});
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(seq.next(), 10);  // the first closure runs at the first next()
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seq.next(), 20);
  EXPECT_EQ(seq.next(), std::nullopt);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Collect(lazySuffixed(std::vector<int>{1}, std::vector<std::function<int()>>{[] { return 2; }})),
            (std::vector<int>{1, 2}));
}

TEST(NSErrorStatus, DomainCodeAndDescription) {
  const NSError known = NSError::status(-67062);
  EXPECT_EQ(known.domain, NSOSStatusErrorDomain);
  EXPECT_EQ(known.code, -67062);
  EXPECT_EQ(known.userInfo.size(), 1u);
  EXPECT_EQ(known.localizedDescription(), "The code object is not signed.");
  EXPECT_EQ(NSError::status(-1234567).localizedDescription(), "Undefined error");
  EXPECT_EQ(NSError::status(static_cast<std::int32_t>(0xFFFFFFFF)).code, -1);  // sign-extended
  EXPECT_TRUE(NSError::posix(ENOENT).userInfo.empty());
  EXPECT_EQ(NSError::posix(ENOENT).description(),
            "Error Domain=NSPOSIXErrorDomain Code=2 \"No such file or directory\"");
}

TEST(NSErrorFrom, PosixErrorWithFunctionAndDetail) {
  const NSError error = NSError::from(EACCES, "open()", "Reading the file");
  EXPECT_EQ(error.domain, NSPOSIXErrorDomain);
  EXPECT_EQ(error.code, EACCES);
  EXPECT_EQ(error.userInfo,
            (std::map<std::string, std::string>{{"Detail", "Reading the file"}, {"Function", "open()"}}));
  EXPECT_EQ(error.localizedDescription(), "Permission denied");
}

TEST(NSErrorFrom, ErrnoDescriptionWithoutASystemText) {
  EXPECT_EQ(NSError::errnoDescription(ENOENT), "No such file or directory");
  EXPECT_EQ(NSError::errnoDescription(9999), "errno=9999");
  EXPECT_EQ(NSError::errnoDescription(-1), "errno=-1");
}

class SysctlHelperTest : public ::testing::Test {
 protected:
  void TearDown() override { Platform::Sysctl::RemoveValue("test.value"); }
};

TEST_F(SysctlHelperTest, ReadsByMibAndReportsPosixErrors) {
  Platform::Sysctl::SetValue("test.value", {1, 99}, {1, 2, 0xFF});
  const std::int32_t mib[] = {1, 99};
  auto value = SysctlHelper::query(mib);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, (std::vector<std::int8_t>{1, 2, -1}));

  const std::int32_t unknown[] = {1, 98};
  auto missing = SysctlHelper::query(unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), NSError::posix(ENOENT));
}

TEST_F(SysctlHelperTest, UsesTheLengthTheReadReports) {
  // A value that shrinks between the size query and the read.
  int reads = 0;
  Platform::Sysctl::SetProvider("test.value", {1, 97}, [&reads] {
    ++reads;
    return std::optional<Platform::Sysctl::Bytes>(reads == 1 ? Platform::Sysctl::Bytes(8, 7)
                                                             : Platform::Sysctl::Bytes(3, 5));
  });
  const std::int32_t mib[] = {1, 97};
  auto value = SysctlHelper::query(mib);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, (std::vector<std::int8_t>{5, 5, 5}));
}

TEST(Tuple16, ComparesAllSixteen) {
  std::uint32_t a[16] = {};
  std::uint32_t b[16] = {};
  EXPECT_TRUE(Tuple16Equal(a, b));
  for (int i : {0, 15}) {
    b[i] = 1;
    EXPECT_FALSE(Tuple16Equal(a, b)) << i;
    b[i] = 0;
  }
}

TEST(Paths, InstallDirectoryFilesUnderTheRoot) {
  const std::string saved = Platform::RootPrefix();
  Platform::SetRootPrefix("/tmp/r");
  EXPECT_EQ(Paths::usermodeSimpleStore(), "/tmp/r/Library/QV/simplestore.plist");
  EXPECT_EQ(Paths::registryBase(), "/tmp/r/Library/QV/registry.base");
  Platform::SetRootPrefix("/");
  EXPECT_EQ(Paths::usermodeSimpleStore(), "/Library/QV/simplestore.plist");
  Platform::SetRootPrefix(saved);
}

}  // namespace
