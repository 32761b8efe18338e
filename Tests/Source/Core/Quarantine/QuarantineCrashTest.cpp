// A process killed (SIGKILL) at any moment of a quarantine leaves the file whole somewhere: the
// original at its path, or a complete, correct data file in the quarantine folder, never neither; and
// a record that says "quarantined" always has that complete data file beside it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "Source/Core/Quarantine/QuarantineCodes.h"
#include "Source/Core/Quarantine/QuarantineFormat.h"
#include "Tests/Source/Core/Quarantine/QuarantineFixture.h"

namespace {

using namespace QuarantineTest;
namespace fs = std::filesystem;

class QuarantineCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = root_.path() + "/files";
    fs::create_directories(files_);
    fs::create_directories(root_.path() + "/Library/QV");
    folder_ = root_.path() + "/Library/QV/Quarantine";
    path_ = files_ + "/victim";
    std::mt19937 random(21);
    content_.resize(3 * (1u << 20) + 4097);  // a few pieces of the copy and a bit
    for (char& c : content_) c = static_cast<char>(random());
  }

  // A child process that starts the store and quarantines the file; the parent's own state is untouched.
  pid_t StartQuarantine() const {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    Fake() = FakeFileSystem{};
    Platform::SetFileSystemDescriber(&DescribeFake);
    if (QuarantineInitialize() != STATUS_SUCCESS) _exit(2);
    const std::u16string device = Wide(kTestDevice), wide = Wide(path_);
    const UNICODE_STRING deviceText = View(device), text = View(wide);
    const std::uint8_t writable = 1, no = 0;
    if (SaveVolumeData({&deviceText, &writable, &no, &no, &no}) != STATUS_SUCCESS) _exit(3);
    Hash hash = Sha256Of(content_);
    SIZED_BUFFER buffer = Buffer(hash);
    QUARANTINE_INFO* info = nullptr;
    std::uint16_t detail = 0;
    _exit(QuarantineFile(&text, &buffer, &info, &detail, 0, nullptr) == STATUS_SUCCESS ? 0 : 1);
  }

  // What the folder and the path hold after the child ended however it did.
  void ExpectWholeSomewhere() const {
    const bool original = fs::exists(path_);
    if (original) EXPECT_TRUE(ReadAll(path_) == content_) << "the original was changed";
    bool dataWhole = false;
    std::uint32_t state = 0xFFFFFFFF;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder_, error)) {
      const std::string name = entry.path().filename();
      if (name[0] == '.') continue;  // a temporary file: not a copy
      const std::string bytes = ReadAll(entry.path());
      if (name.ends_with("_quarantine")) {
        std::string stored = bytes.size() >= kQuarantineDataHeaderSize ? bytes.substr(kQuarantineDataHeaderSize) : "";
        for (char& c : stored) c = static_cast<char>(c ^ kQuarantineXorKey);
        dataWhole = bytes.compare(0, 4, "QVQD") == 0 && stored == content_;
        EXPECT_TRUE(dataWhole) << "a data file that is not the whole file";
      } else if (name.ends_with(".qvq") && bytes.size() >= 16) {
        state = static_cast<std::uint8_t>(bytes[12]) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[13]))
                                                           << 8;
      }
    }
    EXPECT_TRUE(original || dataWhole) << "the file is neither at its path nor in the quarantine";
    if (state == QuarantineStateQuarantined) EXPECT_TRUE(dataWhole) << "the record claims a copy that is not whole";
  }

  void Reset() const {
    fs::remove_all(folder_);
    WriteAll(path_, content_);
  }

  TemporaryRoot root_;
  std::string files_, folder_, path_, content_;
};

TEST_F(QuarantineCrash, AKillAtAnyMomentLeavesTheOriginalOrAWholeCopy) {
  // How long one quarantine takes here, so the kills spread over all of it.
  Reset();
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  const pid_t first = StartQuarantine();
  ASSERT_EQ(waitpid(first, &status, 0), first);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_FALSE(fs::exists(path_));
  ExpectWholeSomewhere();

  std::mt19937_64 random(33);
  int killed = 0;
  for (int round = 0; round < 12 && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    Reset();
    const pid_t pid = StartQuarantine();
    ASSERT_GT(pid, 0);
    // The moment of the kill is the point of the test: uniform over one quarantine's length.
    const auto delay = static_cast<long>(random() % static_cast<std::uint64_t>(span.count() + 1));
    const timespec pause{delay / 1000000000L, delay % 1000000000L};
    nanosleep(&pause, nullptr);
    killed += kill(pid, SIGKILL) == 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ExpectWholeSomewhere();
  }
  EXPECT_GT(killed, 0);
}

}  // namespace
