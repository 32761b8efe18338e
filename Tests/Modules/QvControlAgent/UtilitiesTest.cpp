// Running programs, retrying with pauses, system errors and temporary items.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "Modules/QvControlAgent/Utilities/Retrying.h"
#include "Modules/QvControlAgent/Utilities/Subprocess.h"
#include "Modules/QvControlAgent/Utilities/SystemErrors.h"
#include "Modules/QvControlAgent/Utilities/TemporaryItem.h"
#include "Tests/Modules/QvControlAgent/ToolTestSupport.h"

namespace QvControlAgent {
namespace {

Subprocess::RunResult Shell(const std::string& script) { return Subprocess::run("/bin/sh", {"-c", script}); }

TEST(Subprocess, CollectsStatusAndBothStreams) {
  struct Case {
    const char* script;
    int status;
    std::string standardOutput;
    std::string standardError;
  };
  const Case cases[] = {
      {"exit 0", 0, "", ""},
      {"exit 36", 36, "", ""},
      {"printf 'out\\n'; printf 'err' >&2; exit 3", 3, "out\n", "err"},
      {"printf 'caf\\303\\251'", 0, "caf\xc3\xa9", ""},
      // Not UTF-8 on one stream: that text is empty, the other stream and the status are kept.
      {"printf 'a\\377b'; printf 'fine' >&2; exit 5", 5, "", "fine"},
      {"printf 'fine'; printf '\\300\\200' >&2", 0, "fine", ""},
      // Ended by a signal: 128 + the signal, never one of the statuses callers compare with.
      {"kill -QUIT $$", 128 + SIGQUIT, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const auto result = Shell(c.script);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.standardOutput, c.standardOutput);
    EXPECT_EQ(result.standardError, c.standardError);
  }
}

TEST(Subprocess, DrainsBothPipesPastTheirCapacity) {
  // 300 KiB on each stream, written alternately: a reader of one pipe only would stall the program.
  const auto result = Shell(
      "i=0; while [ $i -lt 300 ]; do head -c 1024 /dev/zero | tr '\\0' o; head -c 1024 /dev/zero | tr '\\0' e >&2; "
      "i=$((i+1)); done; exit 7");
  EXPECT_EQ(result.status, 7);
  EXPECT_EQ(result.standardOutput, std::string(300 * 1024, 'o'));
  EXPECT_EQ(result.standardError, std::string(300 * 1024, 'e'));
}

TEST(Subprocess, ProgramThatCannotStartGives127AndTheReason) {
  ToolTest::ToolRoot root;
  ToolTest::WriteFile(root / "/bin/notexecutable", "#!/bin/sh\nexit 0\n");
  struct Case {
    const char* path;
    const char* reason;
  };
  const Case cases[] = {
      {"/bin/missing", "No such file or directory"},
      {"/bin/notexecutable", "Permission denied"},
  };
  for (const Case& c : cases) {
    const auto result = Subprocess::run(c.path, {"x"});
    EXPECT_EQ(result.status, 127) << c.path;
    EXPECT_EQ(result.standardOutput, "") << c.path;
    EXPECT_EQ(result.standardError, c.reason) << c.path;
  }
}

TEST(Subprocess, AbsoluteProgramPathsAreTakenUnderTheRoot) {
  ToolTest::ToolRoot root;
  ToolTest::WriteFile(root / "/bin/launchctl", "#!/bin/sh\necho \"stub $*\"\n", true);
  const auto result = Subprocess::run("/bin/launchctl", {"print", "system/x"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.standardOutput, "stub print system/x\n");
}

struct AttemptError final : RuntimeError {
  int attempt;
  explicit AttemptError(int n) : attempt(n) {}
  std::string description() const override { return "attempt " + std::to_string(attempt); }
};

class Retrying : public ToolTest::LoggedTest {
 protected:
  Platform::ManualClock clock_;
  Platform::ScopedCurrentClock scoped_{clock_};
};

TEST_F(Retrying, AlwaysFailingRunsEveryAttemptWithAPauseBetween) {
  int runs = 0;
  Result<void> result;
  const std::uint64_t start = clock_.ContinuousTicks();
  const int pauses = ToolTest::RunAdvancing(clock_, Platform::TicksFromSeconds(1), [&] {
    result = retrying(30, 1.0, [&]() -> Result<void> { return failure(AttemptError(++runs)); });
  });
  EXPECT_EQ(runs, 30);
  EXPECT_EQ(pauses, 29);
  EXPECT_EQ(clock_.ContinuousTicks() - start, Platform::TicksFromSeconds(29));
  ASSERT_FALSE(result.has_value());
  ASSERT_NE(result.error().as<AttemptError>(), nullptr);
  EXPECT_EQ(result.error().as<AttemptError>()->attempt, 30);
  const auto debug = Logged(QVMLogFlagDebug);
  ASSERT_EQ(debug.size(), 58u);
  EXPECT_EQ(debug[0], "An attempt failed, will retry. Error: attempt 1");
  EXPECT_EQ(debug[1], "Retrying...");
  EXPECT_EQ(debug[56], "An attempt failed, will retry. Error: attempt 29");
  EXPECT_EQ(debug[57], "Retrying...");
}

TEST_F(Retrying, StopsAtTheFirstSuccessWithoutFurtherPauses) {
  struct Case {
    int succeedAt;
    int pauses;
  };
  for (const Case c : {Case{1, 0}, Case{2, 1}, Case{3, 2}}) {
    int runs = 0;
    Result<int> result = 0;
    const int pauses = ToolTest::RunAdvancing(clock_, Platform::TicksFromSeconds(15), [&] {
      result = retrying(3, 15.0, [&]() -> Result<int> {
        if (++runs < c.succeedAt) return failure(AttemptError(runs));
        return runs;
      });
    });
    EXPECT_EQ(pauses, c.pauses) << c.succeedAt;
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, c.succeedAt);
  }
  // The first attempt succeeding logs nothing.
  const std::size_t logged = Logged(QVMLogFlagDebug).size();
  auto once = retrying(3, 15.0, []() -> Result<int> { return 1; });
  EXPECT_TRUE(once.has_value());
  EXPECT_EQ(Logged(QVMLogFlagDebug).size(), logged);
}

TEST(SystemErrors, DescriptionShowsTheUserInformation) {
  const NSError error = NSError::from(EACCES, "open()", "Reading the file");
  EXPECT_EQ(SystemError(error).description(),
            "Error Domain=NSPOSIXErrorDomain Code=13 \"Permission denied\" UserInfo={Detail=Reading the file, "
            "Function=open()}");
}

TEST(TemporaryItem, MakesAPrivateDirectoryFromTheTemplate) {
  ToolTest::ToolRoot root;
  auto made = temporaryItem(root.path(), "diag-XXXXXX", &mkdtemp);
  ASSERT_TRUE(made.has_value()) << made.error().description();
  EXPECT_EQ(made->rfind(root.path() + "/diag-", 0), 0u);
  EXPECT_EQ(made->size(), root.path().size() + std::string("/diag-XXXXXX").size());
  EXPECT_EQ(made->find("XXXXXX"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(made->c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// The C library's mkdtemp replaces only the last six X characters; diagnose's template has eight, and
// its directory (and archive) names kept a literal "XX". A random pick may itself be "X" (one in 62),
// so the check is on how often each of the two stays "X", not whether it ever does.
TEST(TemporaryItem, EveryXOfALongerRunIsReplaced) {
  ToolTest::ToolRoot root;
  std::set<std::string> leading;
  int kept[2] = {0, 0};
  for (int i = 0; i < 20; ++i) {
    auto made = temporaryItem(root.path(), "d_XXXXXXXX", &makeTemporaryDirectory);
    ASSERT_TRUE(made.has_value()) << made.error().description();
    const std::string name = std::filesystem::path(*made).filename().string();
    ASSERT_EQ(name.size(), 10u) << name;
    leading.insert(name.substr(2, 2));
    for (int at = 0; at < 2; ++at) kept[at] += name[2 + at] == 'X' ? 1 : 0;
    struct stat info {};
    ASSERT_EQ(::stat(made->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  EXPECT_LT(kept[0], 10) << "the first X character is kept";
  EXPECT_LT(kept[1], 10) << "the second X character is kept";
  EXPECT_GT(leading.size(), 1u) << "the first two characters are not random";
}

TEST(TemporaryItem, FailureIsASystemErrorWithTheCallsErrno) {
  ToolTest::ToolRoot root;
  auto made = temporaryItem(root / "/missing", "diag-XXXXXX", &mkdtemp);
  ASSERT_FALSE(made.has_value());
  const auto* error = made.error().as<SystemError>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->error.code, ENOENT);
  EXPECT_EQ(error->error.userInfo.at(NSErrorFunctionKey), "temporaryItem(in:format:function:)");
  EXPECT_EQ(error->error.userInfo.at(NSErrorDetailKey), "Creating temporary item");
  EXPECT_FALSE(made.error().isUsageError());
  EXPECT_FALSE(std::filesystem::exists(root / "/missing"));
}

}  // namespace
}  // namespace QvControlAgent
