#include "CoreUtils/QVMAtomicFile.h"
#include "CoreUtils/QVMLogging.h"
#include "CoreUtils/QVMSanitizerUtils.h"
#include "Source/StorageManager/SimpleStore.h"
#include "Source/utils/Paths.h"
#include "Tests/CoreUtils/LoggingTestSupport.h"
#include "Tests/Platform/Root/TemporaryRoot.h"
#include "Tests/Support/FifoWait.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return 0;
}

class SimpleStoreConcurrency : public ::testing::Test {
 protected:
  void SetUp() override { path = Paths::usermodeSimpleStore(); }
  void TearDown() override { SimpleStore::useControlToolErrorDomain(false); }
  static void WriteFile(const std::string& file, const std::string& content) {
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }
  static std::string ReadFile(const std::string& file) {
    auto bytes = QVMReadWholeFile(file);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<missing>";
  }

  TemporaryRoot root;
  std::string path;
};

const std::string kPlistHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";

TEST_F(SimpleStoreConcurrency, GetDataErrorsByDomainAndCode) {
  struct Case {
    std::optional<std::string> file;  // none: no store file
    bool controlTool;
    std::string domain;
    std::int64_t code;
  };
  const std::string daemon = SimpleStore::kDaemonErrorDomain;
  const Case cases[] = {
      {std::nullopt, false, NSCocoaErrorDomain, 260},
      {kPlistHead + "<dict><key>other</key><data>AA==</data></dict></plist>", false, daemon, 2},
      {kPlistHead + "<dict><key>groupingTags</key><string>a,b</string></dict></plist>", false, daemon, 1},
      {kPlistHead + "<dict><key>groupingTags</key><string>a,b</string></dict></plist>", true,
       SimpleStore::kControlToolErrorDomain, 1},
      {"garbage", false, NSCocoaErrorDomain, 259},
      {kPlistHead + "<array/></plist>", false, NSCocoaErrorDomain, 259},
  };
  auto store = SimpleStore::initAt(path);
  for (const Case& c : cases) {
    fs::remove_all(root / "Library");
    if (c.file) WriteFile(path, *c.file);
    SimpleStore::useControlToolErrorDomain(c.controlTool);
    auto data = store->getDataFor(SimpleStore::rawValue(SimpleStore::Keys::groupingTags));
    ASSERT_FALSE(data) << c.code;
    EXPECT_EQ(data.error().domain, c.domain);
    EXPECT_EQ(data.error().code, c.code);
  }
  WriteFile(path, kPlistHead + "<dict><key>groupingTags</key><data>dGFncw==</data></dict></plist>");
  EXPECT_EQ(store->getDataFor("groupingTags"), Bytes("tags"));
}

TEST_F(SimpleStoreConcurrency, TypedValues) {
  auto store = SimpleStore::initAt(path);
  ASSERT_TRUE(store->setValue(SimpleStore::Value(std::int64_t{1700000000}), "lastCheckForCrashLogs"));
  ASSERT_TRUE(store->setValue(SimpleStore::Value(std::string("text")), "name"));
  EXPECT_EQ(store->getValue<std::int64_t>("lastCheckForCrashLogs").value(), 1700000000);
  EXPECT_EQ(store->getValue<double>("lastCheckForCrashLogs").value(), 1700000000.0);
  EXPECT_EQ(store->getValue<std::string>("name").value(), "text");
  EXPECT_EQ(store->getValue<std::string>("absent").value(), std::nullopt);
  auto wrong = store->getValue<bool>("name");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, SimpleStore::wrongType);
}

TEST_F(SimpleStoreConcurrency, FirstSetCreatesTheDirectoryAndTheFile) {
  ASSERT_FALSE(fs::exists(root / "Library/QV"));
  auto store = SimpleStore::initAt(path);
  ASSERT_TRUE(store->setData(Bytes("x"), "groupingTags"));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(store->getDataFor("groupingTags"), Bytes("x"));
  // Only the store, its lock file, nothing temporary left behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root / "Library/QV")) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"simplestore.plist", "simplestore.plist.rootlock"}));
}

TEST_F(SimpleStoreConcurrency, SetLogsTheDirectoryAndTheWrite) {
  auto sink = std::make_shared<RecordingLogger>();
  QVMLogging::addLogger(sink);
  auto store = SimpleStore::initAt(path);
  ASSERT_TRUE(store->setData(Bytes("1"), "a"));
  ASSERT_TRUE(store->setData(Bytes("2"), "b"));
  QVMLogging::removeLogger(sink);
  QVMLogging::flush();
  EXPECT_EQ(sink->Texts(),
            (std::vector<std::string>{"Created intermediate directories to " + path, "Successfully wrote to document",
                                      "Successfully wrote to document"}));
}

TEST_F(SimpleStoreConcurrency, SetKeepsTheOtherWritersKeys) {
  auto daemonStore = SimpleStore::initAt(path);
  auto toolStore = SimpleStore::initAt(path);
  ASSERT_TRUE(toolStore->setData(Bytes("from the tool"), "tool"));
  ASSERT_TRUE(daemonStore->setData(Bytes("from the daemon"), "daemon"));
  EXPECT_EQ(daemonStore->getDataFor("tool"), Bytes("from the tool"));
  EXPECT_EQ(toolStore->getDataFor("daemon"), Bytes("from the daemon"));
  // A binary store written by another program is read and kept as well.
  QVMPlistNode dict(plist_new_dict());
  plist_dict_set_item(dict.get(), "a", plist_new_data("z", 1));
  char* binary = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(dict.get(), &binary, &length);
  ASSERT_NE(binary, nullptr);
  WriteFile(path, std::string(binary, length));
  std::free(binary);
  ASSERT_TRUE(daemonStore->getDataFor("a")) << ReadFile(path);
  ASSERT_TRUE(daemonStore->setData(Bytes("b"), "b"));
  EXPECT_EQ(daemonStore->getDataFor("a"), Bytes("z"));
}

// A store that cannot be parsed would otherwise refuse every later set of both programs: the set
// replaces it (by rename, never in place) with a dictionary holding only the new key, and says so.
TEST_F(SimpleStoreConcurrency, ASetReplacesAnUnparsableStoreWithTheNewKeyAndLogsIt) {
  auto store = SimpleStore::initAt(path);
  const std::string contents[] = {"", "<plist><dict><key>half", "bplist00\x01\x02", kPlistHead + "<array/></plist>"};
  for (const std::string& content : contents) {
    SCOPED_TRACE(content);
    WriteFile(path, content);
    auto sink = std::make_shared<RecordingLogger>();
    QVMLogging::addLogger(sink);
    auto result = store->setData(Bytes("v"), "groupingTags");
    QVMLogging::removeLogger(sink);
    QVMLogging::flush();
    ASSERT_TRUE(result) << result.error().description();
    EXPECT_EQ(store->getDataFor("groupingTags"), Bytes("v"));
    auto parsed = SimpleStore::parseStore(*QVMReadWholeFile(path), path);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(plist_dict_get_size(parsed->get()), 1u);
    const auto texts = sink->Texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_TRUE(texts.front().starts_with("Replacing the unreadable store " + path)) << texts.front();
    EXPECT_EQ(texts.back(), "Successfully wrote to document");
    // A second set keeps the first one's key.
    ASSERT_TRUE(store->setData(Bytes("w"), "other"));
    EXPECT_EQ(store->getDataFor("groupingTags"), Bytes("v"));
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }
  fs::remove(path);
  fs::create_directory(path);  // a store path that is no file cannot be replaced: the set fails
  auto result = store->setData(Bytes("v"), "groupingTags");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().domain, NSCocoaErrorDomain);
  EXPECT_NE(result.error().code, SimpleStore::kFileReadNoSuchFileError);
  EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(SimpleStoreConcurrency, AFifoInPlaceOfTheStoreIsRefusedByAGetAndReplacedByASet) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  auto store = SimpleStore::initAt(path);
  std::promise<std::pair<bool, bool>> done;  // (get succeeded, set succeeded)
  std::thread calls([&] {
    const bool got = store->getDataFor("groupingTags").has_value();
    const bool set = store->setData(Bytes("v"), "groupingTags").has_value();
    done.set_value({got, set});
  });
  auto outcome = done.get_future();
  const bool finished = TestSupport::ReadyWithoutWaitingOnFifo(outcome, path);
  calls.join();
  ASSERT_TRUE(finished) << "a store call waited on the FIFO";
  const auto [got, set] = outcome.get();
  EXPECT_FALSE(got);
  EXPECT_TRUE(set);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_EQ(store->getDataFor("groupingTags"), Bytes("v"));
}

// The lock file beside the store is opened as root: a link there is never followed (neither to create
// the file it names nor to lock an existing one), and no object that is not a regular file is used. Each
// such set fails with the lock path in its error and in a logged error, and the store stays as it was.
TEST_F(SimpleStoreConcurrency, ASetRefusesALockPathThatIsNoRegularFileAndLogsIt) {
  const std::string lockPath = path + ".rootlock";
  const std::string elsewhere = root / "elsewhere";
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"link to a missing file", [&] { fs::create_symlink(elsewhere, lockPath); }},
      {"link to an existing file",
       [&] {
         WriteFile(elsewhere, "kept");
         fs::create_symlink(elsewhere, lockPath);
       }},
      {"link to a directory",
       [&] {
         fs::create_directory(elsewhere);
         fs::create_directory_symlink(elsewhere, lockPath);
       }},
      {"directory", [&] { fs::create_directory(lockPath); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(lockPath.c_str(), 0644), 0); }},
  };
  auto store = SimpleStore::initAt(path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root / "Library");
    fs::remove_all(elsewhere);
    WriteFile(path, kPlistHead + "<dict><key>groupingTags</key><data>dGFncw==</data></dict></plist>");
    const std::string before = ReadFile(path);
    c.plant();
    const auto plantedType = fs::symlink_status(lockPath).type();
    ASSERT_NE(plantedType, fs::file_type::not_found);

    auto sink = std::make_shared<RecordingLogger>();
    QVMLogging::addLogger(sink);
    auto result = store->setData(Bytes("v"), "groupingTags");
    QVMLogging::removeLogger(sink);
    QVMLogging::flush();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().domain, NSCocoaErrorDomain);
    EXPECT_EQ(result.error().userInfo[NSFilePathErrorKey], lockPath);
    const auto texts = sink->Texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(texts.front().starts_with("Cannot use the store lock file " + lockPath + ": ")) << texts.front();
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(fs::symlink_status(lockPath).type(), plantedType);
    // What a link names is neither created nor changed.
    if (fs::is_regular_file(elsewhere)) {
      EXPECT_EQ(ReadFile(elsewhere), "kept");
    } else if (!fs::is_directory(elsewhere)) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
    }
  }
  // The name freed again, the next set takes a lock file of its own.
  fs::remove_all(lockPath);
  ASSERT_TRUE(store->setData(Bytes("v"), "groupingTags"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lockPath)));
  EXPECT_EQ(store->getDataFor("groupingTags"), Bytes("v"));
}

TEST_F(SimpleStoreConcurrency, CallsFromTheStoresOwnQueueRunInPlace) {
  auto store = SimpleStore::initAt(path);
  std::expected<void, NSError> result;
  store->queue()->Sync([&] { result = store->setData(Bytes("q"), "k"); });
  ASSERT_TRUE(result);
  EXPECT_EQ(store->getDataFor("k"), Bytes("q"));
}

TEST_F(SimpleStoreConcurrency, TwoProcessesSettingDifferentKeysLoseNothing) {
  constexpr int kSets = 1000;
  const char* keys[] = {"daemon", "tool"};
  // Each process checks before every set that its own key still holds what it wrote last: a set of
  // the other process made from a stale read would have put an older value back.
  // The parent starts no thread before forking (each child starts its own store queue). The thread
  // sanitizer cannot follow a child that starts threads after a multi-threaded fork, which only
  // happens when earlier tests of this executable ran in the same process.
  if (QVMSanitizerUtils::threadSanitizerIsEnabled() && ThreadCount() > 1) {
    GTEST_SKIP() << "needs a process of its own under the thread sanitizer (ctest runs it so)";
  }
  pid_t children[2];
  for (int who = 0; who < 2; ++who) {
    children[who] = ::fork();
    ASSERT_NE(children[who], -1);
    if (children[who] == 0) {
      QVMLogging::setLoggingLevel(0);  // the store's own log lines are not wanted here
      auto store = SimpleStore::initAt(path);
      for (int i = 0; i < kSets; ++i) {
        if (i > 0 && store->getDataFor(keys[who]) != Bytes(std::to_string(i - 1))) ::_exit(2);
        if (!store->setData(Bytes(std::to_string(i)), keys[who])) ::_exit(1);
      }
      ::_exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a set failed, 2: a set was lost";
  }
  auto store = SimpleStore::initAt(path);
  for (const char* key : keys) EXPECT_EQ(store->getDataFor(key), Bytes(std::to_string(kSets - 1))) << key;
}

}  // namespace
