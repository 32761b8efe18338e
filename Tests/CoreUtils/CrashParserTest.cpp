// The crash-report parser over report fixtures: panic checksums that do not depend on the load
// address, the structured panic form, the user-space crash walk, build numbers, compression, and the
// listing of a report folder by name and modification time.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "CoreUtils/QVMCrashParser.h"
#include "Platform/Root/Root.h"
#include "Tests/Support/FifoWait.h"
#include "Tests/Support/FuseServer.h"
#include "Tests/Support/HangBound.h"
#include "Tests/Support/InotifyRace.h"
#include "Tests/Support/OpenWatch.h"

// While armed, the file of one inode is changed right after the first fstat() that sees it, which
// reports it as it was: the report changed after the parser looked at its size. Later fstat() calls
// report the size from before too when one is given (a change the size look does not show).
namespace {
std::atomic<bool> gChangeArmed{false};
ino_t gChangeInode = 0;
std::function<void()> gChange;
std::optional<off_t> gReportedSize;
std::atomic<bool> gChanged{false};

// Arms `change` for the file at `path` while it lives; `keepSize`: later fstat() calls report the size
// the file has now.
class ChangeAfterLook {
 public:
  ChangeAfterLook(const std::string& path, std::function<void()> change, bool keepSize) {
    struct stat before {};
    EXPECT_EQ(stat(path.c_str(), &before), 0) << path;
    gChangeInode = before.st_ino;
    gChange = std::move(change);
    gReportedSize = keepSize ? std::optional<off_t>(before.st_size) : std::nullopt;
    gChanged = false;
    gChangeArmed = true;
  }
  ~ChangeAfterLook() { gChangeArmed = false; }
  ChangeAfterLook(const ChangeAfterLook&) = delete;
  ChangeAfterLook& operator=(const ChangeAfterLook&) = delete;
  bool Changed() const { return gChanged.load(); }
};
}  // namespace

extern "C" int fstat(int fd, struct stat* info) noexcept {
  const int result = static_cast<int>(syscall(SYS_fstat, fd, info));
  if (result == 0 && gChangeArmed.load() && info->st_ino == gChangeInode) {
    const off_t looked = info->st_size;
    if (!gChanged.exchange(true)) gChange();
    info->st_size = gReportedSize.value_or(looked);
  }
  return result;
}

namespace {

namespace fs = std::filesystem;

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/Tests/CoreUtils/CrashFixtures/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The panic as if the kernel and its extensions were loaded `delta` bytes higher: every kernel
// address and the slide move, the rest stays.
std::string Slid(const std::string& text, std::uint64_t delta) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "0x") == 0 && i + 18 <= text.size() &&
        text.find_first_not_of("0123456789abcdef", i + 2) >= i + 18) {
      std::uint64_t value = std::stoull(text.substr(i + 2, 16), nullptr, 16);
      if (value >= 0xffffff0000000000ull || value == 0x1a000000) value += delta;
      char hex[19];
      std::snprintf(hex, sizeof hex, "0x%016llx", static_cast<unsigned long long>(value));
      out += hex;
      i += 18;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string Without(std::string text, const std::string& line) {
  const auto at = text.find(line);
  if (at != std::string::npos) text.erase(at, text.find('\n', at) - at + 1);
  return text;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string JsonQuoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

QVMBacktraceChecksum Panic(const std::string& text) {
  bool product = false;
  auto checksum = QVMCrashParser::backtraceChecksumForKernelPanicText(text, &product);
  EXPECT_TRUE(checksum.has_value()) << (checksum ? "" : checksum.error().text);
  EXPECT_TRUE(product);
  return checksum.value_or(QVMBacktraceChecksum{});
}

std::int64_t PanicError(const std::string& text) {
  auto checksum = QVMCrashParser::backtraceChecksumForKernelPanicText(text, nullptr);
  if (checksum) return -1;
  EXPECT_EQ(checksum.error().domain, QVMCrashesErrorDomain);
  return checksum.error().code;
}

TEST(CrashParserPanic, TheSamePanicAtTwoSlidesHasOneChecksum) {
  const std::string panic = Fixture("Kernel_panic.txt");
  const QVMBacktraceChecksum first = Panic(panic);
  EXPECT_EQ(Panic(Slid(panic, 0x4000000)), first);
  EXPECT_EQ(Panic(Slid(panic, 0x123000)), first);
  // Through the slide alone (no text base line) the start moves with it too.
  const std::string noBase = Without(panic, "__HIB");
  EXPECT_EQ(Panic(Slid(noBase, 0x4000000)), Panic(noBase));
  // Another frame in the product's extension is another crash.
  EXPECT_NE(Panic(Replace(panic, "0xffffff7f9c812345", "0xffffff7f9c812399")), first);
}

TEST(CrashParserPanic, FramesEnterAsRawAddressOrNameCrcAndOffset) {
  // The fixture's frames: one in the kernel, one in each extension, one below everything.
  const QVMImageInfo kernel("kernel", 0xffffff801a100000ull, UINT64_MAX);
  const QVMImageInfo sensor("com.quorvantine.sensor", 0xffffff7f9c800000ull, 0xffffff7f9c8fffffull);
  const QVMImageInfo other("com.other.driver", 0xffffff7f9c9a0000ull, 0xffffff7f9c9affffull);
  std::vector<std::uint8_t> buffer;
  for (std::uint64_t entry :
       {(std::uint64_t{kernel.nameCRC()} << 32) | 0x1b3c4d, (std::uint64_t{sensor.nameCRC()} << 32) | 0x12345,
        (std::uint64_t{other.nameCRC()} << 32) | 0x10, std::uint64_t{0x1234}}) {
    for (int b = 0; b < 8; ++b) buffer.push_back(static_cast<std::uint8_t>(entry >> (8 * b)));
  }
  QVMBacktraceChecksum expected{};
  SHA256(buffer.data(), buffer.size(), expected.data());
  EXPECT_EQ(Panic(Fixture("Kernel_panic.txt")), expected);

  // The first image in list order that holds the address wins; no images: the address itself.
  const std::vector<QVMImageInfo> overlapping = {QVMImageInfo("a", 0, 100), QVMImageInfo("b", 50, 200)};
  EXPECT_EQ(QVMCrashParser::checksumDataForBacktrace({60}, overlapping),
            QVMCrashParser::checksumDataForBacktrace({60}, {overlapping[0]}));
  EXPECT_NE(QVMCrashParser::checksumDataForBacktrace({60}, overlapping),
            QVMCrashParser::checksumDataForBacktrace({60}, {}));
  QVMBacktraceChecksum empty{};
  SHA256(nullptr, 0, empty.data());
  EXPECT_EQ(QVMCrashParser::checksumDataForBacktrace({}, overlapping), empty);
}

TEST(CrashParserPanic, ErrorsOfPanicReports) {
  const std::string panic = Fixture("Kernel_panic.txt");
  struct Case {
    const char* what;
    std::string text;
    std::int64_t code;
  } cases[] = {
      {"no product extension", Replace(panic, "com.quorvantine.sensor(", "com.vendor.sensor("), 0},
      {"no backtrace header", Without(panic, "Backtrace (CPU"), 0},
      {"empty report", "", 0},
      {"neither slide nor text base", Without(Without(panic, "Kernel slide"), "__HIB"), 1},
      {"slide of zero and no text base", Without(Replace(panic, "0x000000001a000000", "0x0000000000000000"), "__HIB"),
       1},
  };
  for (const Case& c : cases) EXPECT_EQ(PanicError(c.text), c.code) << c.what;
}

TEST(CrashParserPanic, StructuredPanicsCarryTheTextInJson) {
  const std::string panic = Fixture("Kernel_panic.txt");
  const std::string header = R"({"bug_type":"210","timestamp":"2026-12-01 10:00:00.00 +0000"})";
  const std::string body = R"({"build":"x","macOSPanicString":)" + JsonQuoted(panic) + "}";
  EXPECT_EQ(Panic(header + "\n" + body), Panic(panic));

  EXPECT_EQ(PanicError(header + "\n" + body + "\n"), 2) << "a trailing line break makes three lines";
  EXPECT_EQ(PanicError(header), 2) << "one line";
  EXPECT_EQ(PanicError(header + "\n" + R"({"build":"x"})"), 2) << "no panic string";
  EXPECT_EQ(PanicError(header + "\n" + R"({"macOSPanicString":7})"), 2) << "not a string";
  EXPECT_EQ(PanicError(header + "\n" + R"(["macOSPanicString"])"), 2) << "not an object";
  auto broken = QVMCrashParser::backtraceChecksumForKernelPanicText(header + "\n{\"macOSPanicString\":", nullptr);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().domain, "NSCocoaErrorDomain") << "the parse error as it is";
}

TEST(CrashParserProcess, WalksTheCrashedThreadAndTheBinaryImages) {
  const std::string crash = Fixture("morvekd_crash.txt");
  bool product = false;
  auto checksum = QVMCrashParser::backtraceChecksumForProcessCrashText(crash, &product);
  ASSERT_TRUE(checksum.has_value());
  EXPECT_TRUE(product);
  const std::vector<QVMImageInfo> images = {QVMImageInfo("morvekd", 0x10a2a0000, 0x10a2fffff),
                                            QVMImageInfo("libdispatch.dylib", 0x7fff6a0b0000, 0x7fff6a0effff)};
  EXPECT_EQ(*checksum, QVMCrashParser::checksumDataForBacktrace(
                           {0x000000010a2b4c5d, 0x000000010a2b1000, 0x00007fff6a0c1234, 0xbad}, images))
      << "frames of the crashed thread only";
  // Loaded elsewhere: the same checksum.
  std::string moved = crash;
  for (auto [from, to] :
       {std::pair{"0x000000010a2b4c5d", "0x000000020a2b4c5d"}, std::pair{"0x000000010a2b1000", "0x000000020a2b1000"},
        std::pair{"0x10a2a0000", "0x20a2a0000"}, std::pair{"0x10a2fffff", "0x20a2fffff"}}) {
    moved = Replace(moved, from, to);
  }
  EXPECT_EQ(QVMCrashParser::backtraceChecksumForProcessCrashText(moved, nullptr), checksum);
  // No crashed thread: no frames, still a report of the product.
  EXPECT_EQ(QVMCrashParser::backtraceChecksumForProcessCrashText("Process: morvekd\n", nullptr),
            QVMCrashParser::checksumDataForBacktrace({}, {}));
}

TEST(CrashParserBuild, BuildNumbersAndTheirOverflow) {
  struct Case {
    std::string text;
    bool userspace;
    std::optional<std::uint32_t> expected;
  } cases[] = {
      {"Version:               11501 (11501)\n", true, 11501},
      {"x\nVersion: 123\nVersion:4567\n", true, 4567},  // fewer than four digits do not count
      {"Version: 4294967295\n", true, 4294967295u},
      {"Version: 4294967296\n", true, std::nullopt},  // beyond 32 bits
      {"Version: 12345678901234567890123\n", true, std::nullopt},
      {"com.quorvantine.sensor\t11.501\n", false, 11501},
      {"com.quorvantine.sensor\\t7.02\n", false, 702},  // a backslash and t, as some reports write it
      {"com.quorvantine.sensor(11.501)\n", false, std::nullopt},
      {"com.quorvantine.sensor 42949.67296\n", false, std::nullopt},  // the joined digits overflow
      {"", false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QVMCrashParser::sensorBuildNumberForText(c.text, c.userspace), c.expected) << c.text;
  }
  EXPECT_EQ(QVMCrashParser::sensorBuildNumberForText(Fixture("Kernel_panic.txt"), false), 11501u);
}

TEST(CrashParserImage, NameCrcCoversTheNamesLengthInUtf16Units) {
  const QVMImageInfo ascii("morvekd", 1, 2);
  EXPECT_EQ(ascii.nameCRC(), crc32(0, reinterpret_cast<const Bytef*>("morvekd"), 7));
  // "é" is two bytes of UTF-8 and one UTF-16 unit: only its first byte enters.
  const QVMImageInfo accented("\xC3\xA9", 1, 2);
  EXPECT_EQ(accented.nameCRC(), crc32(0, reinterpret_cast<const Bytef*>("\xC3"), 1));
  EXPECT_EQ(
      ascii.description(), "<QVMImageInfo:[morvekd] nameCRC=0x" + [&] {
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08X", ascii.nameCRC());
        return std::string(hex);
      }() + " 0x0000000000000001-0x0000000000000002>");
  EXPECT_TRUE(ascii.containsAddress(2));
  EXPECT_FALSE(ascii.containsAddress(3));
}

// A report folder under a temporary root.
class CrashFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qv-crash-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "Library/Logs/DiagnosticReports");
    fs::create_directories(root_ / "Library/Logs/CrashReporter");
    saved_ = Platform::RootPrefix();
    Platform::SetRootPrefix(root_.string());
  }
  void TearDown() override {
    Platform::SetRootPrefix(saved_);
    fs::remove_all(root_);
  }
  std::string Put(const std::string& folder, const std::string& name, const std::string& text, std::time_t mtime) {
    const fs::path path = root_ / "Library/Logs" / folder / name;
    std::ofstream(path, std::ios::binary) << text;
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path.string();
  }
  static std::vector<std::string> Names(const std::vector<QVMCrashInfo>& crashes) {
    std::vector<std::string> names;
    for (const auto& crash : crashes) names.push_back(fs::path(crash.fileURL).filename().string());
    return names;
  }

  fs::path root_;
  std::string saved_;
};

TEST_F(CrashFolders, ListsTheProductsReportsModifiedAfterSince) {
  constexpr std::time_t since = 1'700'000'000;
  const std::string panic = Fixture("Kernel_panic.txt");
  const std::string crash = Fixture("morvekd_crash.txt");
  Put("DiagnosticReports", "Kernel_b.panic", panic, since + 1);
  Put("DiagnosticReports", "Kernel_a.panic", panic, since);  // exactly at since: not later
  Put("DiagnosticReports", "Kernel_c.panic", Replace(panic, "com.quorvantine.sensor(", "com.x.y("), since + 5);
  Put("DiagnosticReports", ".Kernel_hidden.panic", panic, since + 5);
  Put("DiagnosticReports", "morvekd_1.crash", crash, since + 2);
  Put("DiagnosticReports", "Safari_1.crash", crash, since + 2);
  Put("CrashReporter", "QVDaemon_2.crash", crash, since + 3);
  Put("CrashReporter", "Kernel_d.panic", "not a panic at all", since + 3);
  fs::create_directory(root_ / "Library/Logs/CrashReporter/Kernel_folder");

  EXPECT_EQ(Names(QVMCrashParser::listOfCrashesSince(since, false)), std::vector<std::string>{"Kernel_b.panic"});
  const auto all = QVMCrashParser::listOfCrashesSince(since, true);
  EXPECT_EQ(Names(all), (std::vector<std::string>{"Kernel_b.panic", "morvekd_1.crash", "QVDaemon_2.crash"}));
  for (const auto& info : all) {
    EXPECT_TRUE(info.isQuorvantine);
    ASSERT_TRUE(info.crashlogData.has_value());
    EXPECT_EQ(info.sensorBuildNumber, 11501u) << info.fileURL;
    // The data is the whole file in zlib format.
    std::ifstream in(info.fileURL, std::ios::binary);
    const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Bytef> restored(original.size() + 1);
    uLongf length = restored.size();
    ASSERT_EQ(uncompress(restored.data(), &length, info.crashlogData->data(), info.crashlogData->size()), Z_OK);
    EXPECT_EQ(std::string(restored.begin(), restored.begin() + static_cast<long>(length)), original);
  }
  EXPECT_EQ(Names(QVMCrashParser::listOfCrashesSince(since + 1, true)),
            (std::vector<std::string>{"morvekd_1.crash", "QVDaemon_2.crash"}));
}

// A user who can write the reports' folder (uid/gid 65534 here) replaces the product's report with a
// link to a root-only file the moment the parser has read it and judged it the product's own: what is
// sent is the report that was judged, never the file the link names.
TEST_F(CrashFolders, TheReportJudgedIsTheReportSentWhateverReplacesItsNameMeanwhile) {
  constexpr std::time_t since = 1'700'000'000;
  const fs::path folder = root_ / "Library/Logs/DiagnosticReports";
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  const std::string crash = Fixture("morvekd_crash.txt");
  Put("DiagnosticReports", "morvekd_1.crash", crash, since + 2);
  const std::string secret = (root_ / "secret").string();
  std::ofstream(secret, std::ios::binary) << "root only";
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);

  ASSERT_TRUE(TestSupport::PinCallerToOneCpu());
  TestSupport::RaceStep step;
  step.watched = folder.string();
  step.mask = IN_CLOSE_NOWRITE;
  step.name = "morvekd_1.crash";
  step.uid = step.gid = 65534;
  step.action = [&] {
    const std::string swap = (folder / ".swap").string();
    (void)::symlink(secret.c_str(), swap.c_str());
    (void)::rename(swap.c_str(), (folder / "morvekd_1.crash").c_str());
  };
  TestSupport::InotifyRacer racer(step);
  ASSERT_TRUE(racer.Armed());
  const auto crashes = QVMCrashParser::listOfCrashesSince(since, true);
  ASSERT_TRUE(racer.Fired());
  ASSERT_TRUE(fs::is_symlink(folder / "morvekd_1.crash"));
  ASSERT_EQ(crashes.size(), 1u);
  ASSERT_TRUE(crashes[0].crashlogData.has_value());
  std::vector<Bytef> restored(crash.size() + 1);
  uLongf length = restored.size();
  ASSERT_EQ(uncompress(restored.data(), &length, crashes[0].crashlogData->data(), crashes[0].crashlogData->size()),
            Z_OK);
  EXPECT_EQ(std::string(restored.begin(), restored.begin() + static_cast<long>(length)), crash);
  EXPECT_EQ(crashes[0].sensorBuildNumber, 11501u);
}

// A user who can write the reports' folder (uid/gid 65534 here) names a root-only file there by a link
// (the file stands in for one whose text the user can steer, such as a log): the link is never opened,
// so the file is neither judged nor sent, and no device or FIFO it could name is ever opened as root.
TEST_F(CrashFolders, AUsersLinkInTheReportsFolderIsNeverOpened) {
  constexpr std::time_t since = 1'700'000'000;
  const fs::path folder = root_ / "Library/Logs/DiagnosticReports";
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  fs::create_directories(root_ / "private");
  ASSERT_EQ(::chmod((root_ / "private").c_str(), 0700), 0);
  const std::string secret = (root_ / "private/secret").string();
  std::ofstream(secret, std::ios::binary) << Fixture("morvekd_crash.txt");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const timespec times[2] = {{since + 2, 0}, {since + 2, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, secret.c_str(), times, 0), 0);
  const fs::path link = folder / "morvekd_1.crash";
  ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);

  EXPECT_TRUE(QVMCrashParser::listOfCrashesSince(since, true).empty());
  const auto info = QVMCrashParser::crashInfoForFile(link.string());
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().code, EINVAL);
}

// A user who can write the reports' folder gives one report of the largest size, whose text does not
// compress, many names (hard links to the user's own file): the listing holds at most one report's
// worth of data however many names there are, and a report of the product's own that comes after them
// is still listed.
TEST_F(CrashFolders, AListingHoldsAtMostOneLargestReportsWorthOfData) {
  constexpr std::time_t since = 1'700'000'000;
  const fs::path folder = root_ / "Library/Logs/DiagnosticReports";
  // Printable noise repeated at a distance longer than the compressor's window: it does not compress.
  std::string noise(1 << 20, ' ');
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (char& c : noise) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    c = static_cast<char>(' ' + state % 95);
  }
  std::string text = Fixture("morvekd_crash.txt");
  while (text.size() + noise.size() <= QVMCrashParser::kMaxReportSize) text += noise;
  const std::string first = Put("DiagnosticReports", "morvekd_0.crash", text, since + 2);
  ASSERT_EQ(::link(first.c_str(), (folder / "morvekd_1.crash").c_str()), 0);
  Put("DiagnosticReports", "morvekd_2.crash", Fixture("morvekd_crash.txt"), since + 2);

  const auto crashes = QVMCrashParser::listOfCrashesSince(since, true);
  std::uint64_t held = 0;
  for (const auto& crash : crashes) held += crash.crashlogData ? crash.crashlogData->size() : 0;
  EXPECT_LE(held, QVMCrashParser::kMaxReportSize);
  ASSERT_FALSE(crashes.empty());
  EXPECT_EQ(Names(crashes).front(), "morvekd_0.crash");
  EXPECT_EQ(Names(crashes).back(), "morvekd_2.crash");
}

// A user who can write the reports' folder gives one report of the largest size (sparse: it takes no
// disk space) many names, and fills the folder with reports' names: a listing reads at most
// kMaxListedReadBytes of reports in all and takes at most kMaxFolderReports reports' names from a folder,
// so it neither reads for hours nor holds a name for each of millions of entries. Names of no report
// are not held and do not count.
TEST_F(CrashFolders, AListingReadsAndTakesNamesOnlyWithinItsBounds) {
  constexpr std::time_t since = 1'700'000'000;
  const fs::path panics = root_ / "Library/Logs/CrashReporter", crashes = root_ / "Library/Logs/DiagnosticReports";
  const std::string sparse = Put("CrashReporter", "Kernel_0.panic", "", since + 1);
  ASSERT_EQ(truncate(sparse.c_str(), static_cast<off_t>(QVMCrashParser::kMaxReportSize)), 0);
  const std::uint64_t fitting = QVMCrashParser::kMaxListedReadBytes / QVMCrashParser::kMaxReportSize;
  for (std::uint64_t i = 1; i <= fitting; ++i) {
    ASSERT_EQ(::link(sparse.c_str(), (panics / ("Kernel_" + std::to_string(i) + ".panic")).c_str()), 0);
  }
  TestSupport::OpenWatch reads(sparse);  // each name read opens the file once
  ASSERT_TRUE(reads.Watching());
  EXPECT_TRUE(QVMCrashParser::listOfCrashesSince(since, {panics.string()}, false).empty());
  EXPECT_EQ(reads.Opens(), static_cast<int>(fitting));

  const std::string report = Put("DiagnosticReports", "morvekd_0000.crash", Fixture("morvekd_crash.txt"), since + 2);
  for (std::size_t i = 1; i <= QVMCrashParser::kMaxFolderReports; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "morvekd_%04zu.crash", i);
    ASSERT_EQ(::link(report.c_str(), (crashes / name).c_str()), 0);
  }
  for (const char* other : {"Other_1.crash", ".morvekd_hidden.crash", "notes.txt"})
    Put("DiagnosticReports", other, "x", since + 2);
  EXPECT_EQ(QVMCrashParser::listOfCrashesSince(since, {crashes.string()}, true).size(),
            QVMCrashParser::kMaxFolderReports);
}

// A report that grows between its look and its read (its writer still at work, or a user who can write
// the folder making a small report of the product's large and sparse) is read no further than the size
// it was looked at with, the size charged to the listing's read bound: it is refused, the reports after
// it are listed, and the next listing finds it whole, being modified later.
TEST_F(CrashFolders, AReportGrownSinceItsLookIsReadOnlyByTheNextListing) {
  constexpr std::time_t since = 1'700'000'000;
  const std::string crash = Fixture("morvekd_crash.txt");
  const std::string grown = Put("DiagnosticReports", "morvekd_1.crash", crash, since + 2);
  Put("DiagnosticReports", "morvekd_2.crash", crash, since + 2);
  const off_t grownSize = static_cast<off_t>(crash.size()) + (1 << 20);  // sparse: nothing on disk
  {
    const ChangeAfterLook growth(
        grown, [&] { (void)truncate(grown.c_str(), grownSize); }, false);
    EXPECT_EQ(Names(QVMCrashParser::listOfCrashesSince(since, true)), std::vector<std::string>{"morvekd_2.crash"});
    ASSERT_TRUE(growth.Changed());
  }
  const auto next = QVMCrashParser::listOfCrashesSince(since, true);
  ASSERT_EQ(Names(next), (std::vector<std::string>{"morvekd_1.crash", "morvekd_2.crash"}));
  ASSERT_TRUE(next[0].crashlogData.has_value());
  std::vector<Bytef> restored(static_cast<std::size_t>(grownSize) + 1);
  uLongf length = restored.size();
  ASSERT_EQ(uncompress(restored.data(), &length, next[0].crashlogData->data(), next[0].crashlogData->size()), Z_OK);
  EXPECT_EQ(length, static_cast<uLongf>(grownSize));
}

TEST_F(CrashFolders, ReportFilesThatCannotBeUsed) {
  struct Case {
    const char* name;
    std::string text;
    const char* domain;
    std::int64_t code;
  } cases[] = {
      {"Unknown_1.crash", "x", "NSPOSIXErrorDomain", EINVAL},
      {"kernel_lower.panic", Fixture("Kernel_panic.txt"), "NSPOSIXErrorDomain", EINVAL},  // prefixes are case-sensitive
      {"Kernel_empty.panic", "", QVMCrashesErrorDomain, 0},
      {"morvekd_binary.crash", "Version: 11501\n\xFF\xFE", "NSCocoaErrorDomain", 261},
  };
  for (const Case& c : cases) {
    auto info = QVMCrashParser::crashInfoForFile(Put("DiagnosticReports", c.name, c.text, 1));
    ASSERT_FALSE(info.has_value()) << c.name;
    EXPECT_EQ(info.error().domain, c.domain) << c.name;
    EXPECT_EQ(info.error().code, c.code) << c.name;
  }
  auto missing = QVMCrashParser::crashInfoForFile((root_ / "Kernel_missing.panic").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST_F(CrashFolders, EmptyAndOversizedReports) {
  // An empty crash report of a program has no frames; it is kept, and its data is an empty stream.
  auto empty = QVMCrashParser::crashInfoForFile(Put("DiagnosticReports", "morvekd_empty.crash", "", 1));
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->crashlogData.has_value());
  uLongf length = 1;
  Bytef byte = 0;
  EXPECT_EQ(uncompress(&byte, &length, empty->crashlogData->data(), empty->crashlogData->size()), Z_OK);
  EXPECT_EQ(length, 0u);
  EXPECT_FALSE(empty->sensorBuildNumber.has_value());

  const std::string big = Put("DiagnosticReports", "morvekd_big.crash", "", 1);
  ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(QVMCrashParser::kMaxReportSize + 1)), 0);
  auto info = QVMCrashParser::crashInfoForFile(big);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().code, EFBIG);
  auto compressed = QVMCrashParser::compressedDataFromFileAtURL(big);
  ASSERT_FALSE(compressed.has_value());
  EXPECT_EQ(compressed.error().code, EFBIG);
}

// Report folders are read on a bus thread. A FIFO under a report's name would hold it in open() until
// a writer came, and a report emptied between the size look and the read must not be read through a
// mapping past its end (that is a SIGBUS, the end of the daemon); it is read as it is by then.
TEST_F(CrashFolders, AFifoOrAReportRewrittenWhileReadNeverStopsTheListing) {
  constexpr std::time_t since = 1'700'000'000;
  const fs::path fifo = root_ / "Library/Logs/DiagnosticReports/morvekd_0.crash";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Put("DiagnosticReports", "morvekd_1.crash", Fixture("morvekd_crash.txt"), since + 2);
  auto listing = std::async(std::launch::async, [&] { return QVMCrashParser::listOfCrashesSince(since, true); });
  if (listing.wait_for(TestSupport::kHangBound) != std::future_status::ready) {
    ADD_FAILURE() << "the listing is still held by the FIFO at the hang bound";
    // Let every open of the FIFO through (the report may be opened more than once).
    for (int round = 0; listing.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++round) {
      if (round == 100) {
        std::fprintf(stderr, "the listing never ends\n");
        std::_Exit(1);  // the listing thread cannot be stopped; end rather than hang the run
      }
      const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) close(writer);
    }
  }
  EXPECT_EQ(Names(listing.get()), std::vector<std::string>{"morvekd_1.crash"});

  const std::string rewritten = Put("DiagnosticReports", "morvekd_2.crash", std::string(1 << 20, 'x'), since + 3);
  std::expected<std::vector<std::uint8_t>, QVMCrashError> compressed;
  {
    const ChangeAfterLook emptied(
        rewritten, [&] { (void)truncate(rewritten.c_str(), 0); }, true);
    compressed = QVMCrashParser::compressedDataFromFileAtURL(rewritten);
    EXPECT_TRUE(emptied.Changed());
  }
  ASSERT_TRUE(compressed.has_value());
  uLongf length = 1;
  Bytef byte = 0;
  EXPECT_EQ(uncompress(&byte, &length, compressed->data(), compressed->size()), Z_OK);
  EXPECT_EQ(length, 0u) << "the report as it is when read: empty";
}

// Only regular files are read, and nothing else is ever opened: opening a FIFO under a report's name
// would release its writer (and block until one came without O_NONBLOCK), opening a device would run
// its driver, a device link would be read as a report.
TEST_F(CrashFolders, ReportsThatAreNoRegularFilesAreRefusedWithoutBeingOpened) {
  const fs::path folder = root_ / "Library/Logs/DiagnosticReports";
  const fs::path fifo = folder / "Kernel_fifo.panic";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path device = folder / "Kernel_null.panic";
  ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  const fs::path link = folder / "Kernel_zero.panic";
  fs::create_symlink("/dev/zero", link);
  TestSupport::OpenWatch fifoOpens(fifo.string()), deviceOpens(device.string());
  ASSERT_TRUE(fifoOpens.Watching() && deviceOpens.Watching());
  for (const fs::path& path : {fifo, device, link}) {
    auto checked = std::async(std::launch::async, [&] {
      return std::pair(QVMCrashParser::crashInfoForFile(path.string()),
                       QVMCrashParser::compressedDataFromFileAtURL(path.string()));
    });
    EXPECT_TRUE(TestSupport::ReadyWithoutWaitingOnFifo(checked, fifo.string())) << path << " blocked the parser";
    const auto [info, compressed] = checked.get();
    ASSERT_FALSE(info.has_value()) << path;
    EXPECT_EQ(info.error().code, EINVAL) << path;
    ASSERT_FALSE(compressed.has_value()) << path;
    EXPECT_EQ(compressed.error().code, EINVAL) << path;
  }
  auto listing = std::async(std::launch::async, [] { return QVMCrashParser::listOfCrashesSince(0, false); });
  EXPECT_TRUE(TestSupport::ReadyWithoutWaitingOnFifo(listing, fifo.string())) << "the listing blocked";
  EXPECT_TRUE(listing.get().empty());
  EXPECT_FALSE(fifoOpens.Opened()) << "a FIFO's writer would be released";
  EXPECT_FALSE(deviceOpens.Opened()) << "a device's driver would run";
  // The watches do see a real open, so the checks above can fail.
  const int opened = open(device.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  close(opened);
  EXPECT_TRUE(deviceOpens.Opened());
}

// A user who can write the reports' folder names a file on a file system that never answers (a
// stalled network or FUSE mount) by a link under a report's name: the listing, on a bus thread or in
// QVDaemon's start-up, is not held by it and lists the reports after it.
TEST_F(CrashFolders, AUsersLinkToAStalledFileSystemDoesNotHoldTheListing) {
  constexpr std::time_t since = 1'700'000'000;
  const fs::path folder = root_ / "Library/Logs/DiagnosticReports";
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  fs::create_directories(root_ / "stalled");
  TestSupport::FuseServer mount((root_ / "stalled").string(), TestSupport::FuseServer::kNothing);
  ASSERT_TRUE(mount.Mounted());
  const fs::path link = folder / "Kernel_a.panic";
  ASSERT_EQ(::symlink((mount / "report").c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  Put("DiagnosticReports", "Kernel_b.panic", Fixture("Kernel_panic.txt"), since + 1);

  auto listing = std::async(std::launch::async, [] { return QVMCrashParser::listOfCrashesSince(since, false); });
  EXPECT_TRUE(mount.ReadyWithoutWaiting(listing)) << "the listing was held by the stalled file system";
  EXPECT_EQ(Names(listing.get()), std::vector<std::string>{"Kernel_b.panic"});
}

}  // namespace
