#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "Source/Core/Registry/RegistryFile.h"
#include "Tests/Source/Core/Registry/RegistryTestSupport.h"

namespace {

using namespace RegistryTest;

constexpr GUID kStore = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
constexpr GUID kFirst = {0x11, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
constexpr GUID kVolatile = {0x22, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
constexpr GUID kLast = {0x33, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// The file of the tree that BuildSmallTree makes: volatile nodes are left out, their later siblings
// are not.
const Bytes kGolden = {
    0x01, 0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x08, 0x07, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10,  // store
    0x02, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // coll.
    0x03, 0x04, 0x00, 'a',  0x00, 'b',  0x00,                                                              // "ab"
    0x04, 0x02, 0x00, 'v',  0x00, 0x02, 0x00, 0x00, 0x00, 0xDE, 0xAD,                                      // v
    0x04, 0x02, 0x00, 'e',  0x00, 0x00, 0x00, 0x00, 0x00,                                                  // e, empty
    0x02, 0x33, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // coll.
    0x03, 0x04, 0x00, 'c',  0x00, 'd',  0x00,                                                              // "cd"
};

void BuildSmallTree() {
  void *store = nullptr, *first = nullptr, *volatileCollection = nullptr, *last = nullptr, *record = nullptr;
  std::uint8_t created = 0;
  ASSERT_EQ(QvRegistryOpenStore(&kStore, &created, &store), STATUS_SUCCESS);
  EXPECT_EQ(created, 1);
  ASSERT_EQ(QvRegistryOpenCollection(store, 0, &kFirst, &first), STATUS_SUCCESS);
  ASSERT_EQ(QvRegistryCreateRecord(first, &Name(u"ab"), 0, &record, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(Write(record, u"v", {0xDE, 0xAD}), STATUS_SUCCESS);
  ASSERT_EQ(Write(record, u"e", {}), STATUS_SUCCESS);
  ASSERT_EQ(QvRegistryOpenCollection(store, 1, &kVolatile, &volatileCollection), STATUS_SUCCESS);
  ASSERT_EQ(QvRegistryCreateRecord(volatileCollection, &Name(u"x"), 0, &record, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(Write(record, u"y", {1}), STATUS_SUCCESS);
  ASSERT_EQ(QvRegistryCreateCollection(store, 0, &kLast, 7, &last), STATUS_SUCCESS);
  ASSERT_EQ(QvRegistryCreateRecord(last, &Name(u"vr"), 1, &record, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(QvRegistryCreateRecord(last, &Name(u"cd"), 0, &record, nullptr), STATUS_SUCCESS);
}

using RegistryFile = RegistryFixture;

TEST_F(RegistryFile, FlushWritesTheGoldenBytes) {
  ASSERT_EQ(StartAt(path), STATUS_SUCCESS);
  ASSERT_EQ(chmod(path.c_str(), 0604), 0);
  BuildSmallTree();
  ASSERT_EQ(QvRegistryFlushStore(nullptr), STATUS_SUCCESS);
  EXPECT_EQ(ReadFileBytes(path), kGolden);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  // The rewritten file keeps the mode the old one had.
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0604u);
}

TEST_F(RegistryFile, GoldenBytesLoadBackAndDump) {
  WriteFileBytes(path, kGolden);
  ASSERT_EQ(StartAt(path), STATUS_SUCCESS);
  const std::string dashes(92, '-');
  EXPECT_EQ(Dump(),
            "Registry\n" + dashes +
                "\n"
                "|     (Store) GUID: {0x01020304, 0x0506, 0x0708, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}\n"
                "|          (Collection) GUID: {0x00000011, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, "
                "0x00, 0x00} Volatile: 0\n"
                "|               (Record) IndexName: ab Volatile: 0\n"
                "|                    (Attribute) AttributeName: v Length: 2 Data: DEAD\n"
                "|                    (Attribute) AttributeName: e Length: 0 Data: \n"
                "|          (Collection) GUID: {0x00000033, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, "
                "0x00, 0x00} Volatile: 0\n"
                "|               (Record) IndexName: cd Volatile: 0\n");
  // Writing back what was loaded gives the same bytes.
  ASSERT_EQ(QvRegistryFlushStore(nullptr), STATUS_SUCCESS);
  EXPECT_EQ(ReadFileBytes(path), kGolden);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes StoreElement(std::uint8_t id) {
  Bytes b(17, 0);
  b[0] = 0x01;
  b[1] = id;
  return b;
}
Bytes CollectionElement(std::uint8_t id) {
  Bytes b = StoreElement(id);
  b[0] = 0x02;
  return b;
}
Bytes NamedElement(std::uint8_t tag, char c) { return {tag, 0x02, 0x00, static_cast<std::uint8_t>(c), 0x00}; }
Bytes AttributeElement(char c, Bytes value) {
  Bytes b = NamedElement(0x04, c);
  const auto n = static_cast<std::uint32_t>(value.size());
  for (int shift = 0; shift < 32; shift += 8) b.push_back(static_cast<std::uint8_t>(n >> shift));
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

// The attribute values reachable as store s / collection c / record r / attribute a.
std::optional<Bytes> ValueAt(std::uint8_t s, std::uint8_t c, char16_t r, char16_t a) {
  const GUID store{s, 0, 0, {}};
  const GUID collection{c, 0, 0, {}};
  void *st = nullptr, *co = nullptr, *re = nullptr;
  std::uint8_t created = 0;
  if (QvRegistryOpenStore(&store, &created, &st) != STATUS_SUCCESS || created) return std::nullopt;
  if (QvRegistryOpenCollection(st, 0, &collection, &co) != STATUS_SUCCESS) return std::nullopt;
  if (QvRegistryOpenRecord(co, &Name(std::u16string(1, r)), &re) != STATUS_SUCCESS) return std::nullopt;
  return Read(re, std::u16string(1, a));
}

TEST_F(RegistryFile, TolerantLoadKeepsEverythingBeforeTheFirstBadElement) {
  const Bytes good = Concat({StoreElement(1), CollectionElement(2), NamedElement(0x03, 'r'),
                             AttributeElement('a', {1, 2, 3}), AttributeElement('b', {4})});
  struct Case {
    const char* name;
    Bytes file;
    bool hasA, hasB;
  } const cases[] = {
      {"whole", good, true, true},
      {"cut inside the last value", Bytes(good.begin(), good.end() - 1), true, false},
      {"cut inside the last name", Concat({Bytes(good.begin(), good.end() - 6)}), true, false},
      {"unknown tag after a",
       Concat({StoreElement(1),
               CollectionElement(2),
               NamedElement(0x03, 'r'),
               AttributeElement('a', {1, 2, 3}),
               {0x07},
               AttributeElement('b', {4})}),
       true, false},
      {"odd name length",
       Concat({StoreElement(1),
               CollectionElement(2),
               NamedElement(0x03, 'r'),
               AttributeElement('a', {1, 2, 3}),
               {0x04, 0x03, 0x00, 'b', 0x00, 0x00}}),
       true, false},
      {"value length past the end",
       Concat({StoreElement(1),
               CollectionElement(2),
               NamedElement(0x03, 'r'),
               AttributeElement('a', {1, 2, 3}),
               {0x04, 0x02, 0x00, 'b', 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x04}}),
       true, false},
      {"first byte not a store", Concat({{0x02}, good}), false, false},
      {"attribute without a record", Concat({StoreElement(1), CollectionElement(2), AttributeElement('a', {1})}), false,
       false},
      {"repeated parts merge",
       Concat({StoreElement(1), CollectionElement(2), NamedElement(0x03, 'r'), AttributeElement('a', {9}),
               StoreElement(1), CollectionElement(2), NamedElement(0x03, 'r'), AttributeElement('a', {1, 2, 3}),
               AttributeElement('b', {4})}),
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(path, c.file);
    ASSERT_EQ(StartAt(path), STATUS_SUCCESS);
    EXPECT_EQ(ValueAt(1, 2, u'r', u'a'), c.hasA ? std::optional<Bytes>(Bytes{1, 2, 3}) : std::nullopt);
    EXPECT_EQ(ValueAt(1, 2, u'r', u'b'), c.hasB ? std::optional<Bytes>(Bytes{4}) : std::nullopt);
    ASSERT_EQ(QvRegistryFinalize(), STATUS_SUCCESS);
  }
}

TEST_F(RegistryFile, TwoStoresWithOneGuidBecomeOne) {
  WriteFileBytes(
      path, Concat({StoreElement(1), CollectionElement(2), StoreElement(5), StoreElement(1), CollectionElement(3)}));
  ASSERT_EQ(StartAt(path), STATUS_SUCCESS);
  ASSERT_EQ(QvRegistryFlushStore(nullptr), STATUS_SUCCESS);
  EXPECT_EQ(ReadFileBytes(path),
            Concat({StoreElement(1), CollectionElement(2), CollectionElement(3), StoreElement(5)}));
}

TEST_F(RegistryFile, MissingFileIsCreatedEmpty) {
  ASSERT_EQ(StartAt(path), STATUS_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  EXPECT_EQ(Dump(), "Registry\n" + std::string(92, '-') + "\n");
}

TEST_F(RegistryFile, FailedFlushKeepsTheOldFileAndReportsTheError) {
  WriteFileBytes(path, kGolden);
  ASSERT_EQ(StartAt(path), STATUS_SUCCESS);
  void* store = nullptr;
  ASSERT_EQ(QvRegistryOpenStore(&kStore, nullptr, &store), STATUS_SUCCESS);
  void* collection = nullptr;
  ASSERT_EQ(QvRegistryOpenCollection(store, 0, &kFirst, &collection), STATUS_SUCCESS);
  // The temporary file cannot be created: a folder stands in its place (this holds for root too).
  std::filesystem::create_directory(path + ".tmp");
  EXPECT_EQ(QvRegistryCloseCollection(collection), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(QvRegistryDeleteRecord(collection), STATUS_SUCCESS);
  EXPECT_EQ(QvRegistryFlushStore(nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ReadFileBytes(path), kGolden);
  // Once the obstacle is gone the next flush writes the changed tree.
  std::filesystem::remove(path + ".tmp");
  EXPECT_EQ(QvRegistryCloseStore(store), STATUS_SUCCESS);
  EXPECT_EQ(ReadFileBytes(path), Concat({Bytes(kGolden.begin(), kGolden.begin() + 17), CollectionElement(0x33),
                                         Bytes{0x03, 0x04, 0x00, 'c', 0x00, 'd', 0x00}}));
}

// Two processes that flush one file take turns on its temporary: every flush succeeds, every version a
// reader finds is whole, and no temporary is left. Also when the file's mode lets others read it: the
// temporary takes that mode only once in place, so neither flusher takes the other's for a stranger's.
TEST_F(RegistryFile, TwoProcessesFlushingOneFileNeverPublishATornFile) {
  constexpr int kFlushes = 200;
  constexpr int kRecords = 40;
  const auto flusher = [&](char16_t mark) {
    const pid_t child = fork();
    if (child != 0) return child;
    bool ok = StartAt(path) == STATUS_SUCCESS;
    void* store = nullptr;
    void* collection = nullptr;
    ok = ok && QvRegistryOpenStore(&kStore, nullptr, &store) == STATUS_SUCCESS &&
         QvRegistryOpenCollection(store, 0, &kFirst, &collection) == STATUS_SUCCESS;
    for (int r = 0; ok && r < kRecords; ++r) {
      void* record = nullptr;
      const std::string number = std::to_string(r);
      const Name name(std::u16string{mark} + std::u16string(number.begin(), number.end()));
      ok = QvRegistryCreateRecord(collection, &name, 0, &record, nullptr) == STATUS_SUCCESS &&
           Write(record, u"value", Bytes(2048, static_cast<std::uint8_t>(mark))) == STATUS_SUCCESS;
    }
    for (int n = 0; ok && n < kFlushes; ++n) ok = QvRegistryFlushStore(nullptr) == STATUS_SUCCESS;
    _exit(ok ? 0 : 1);
  };
  // Every flushed version holds all the records of at least one process, each value whole.
  const auto wholeRecords = [](const Registry::Tree& tree) {
    int whole = 0;
    const Registry::Node* collection = tree.firstStore != nullptr ? tree.firstStore->firstChild : nullptr;
    for (const Registry::Node* r = collection != nullptr ? collection->firstChild : nullptr; r != nullptr;
         r = r->next) {
      if (r->firstChild != nullptr && r->firstChild->valueLength == 2048) ++whole;
    }
    return whole;
  };
  for (const mode_t mode : {mode_t{0}, mode_t{0644}}) {
    SCOPED_TRACE(mode == 0 ? "made by the flushers" : "mode 0644");
    std::filesystem::remove(path);
    if (mode != 0) {
      WriteFileBytes(path, {});
      ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    pid_t children[] = {flusher(u'a'), flusher(u'b')};
    int running = 2;
    bool published = false;  // the file is created empty; once flushed it is never empty again
    while (running > 0 && !HasFailure()) {
      const Bytes bytes = ReadFileBytes(path);
      Registry::Tree tree;
      EXPECT_EQ(Registry::ParseRegistryBytes(tree, bytes.data(), bytes.size()), STATUS_SUCCESS) << "torn file";
      published = published || !bytes.empty();
      if (published) EXPECT_GE(wholeRecords(tree), kRecords) << "a file of " << bytes.size() << " bytes";
      for (pid_t& child : children) {
        int status = 0;
        if (child > 0 && waitpid(child, &status, WNOHANG) == child) {
          EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
          child = -1;
          --running;
        }
      }
    }
    for (pid_t child : children) {
      if (child <= 0) continue;
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  }
}

TEST_F(RegistryFile, StartFailures) {
  EXPECT_EQ(StartAt(dir / "missing/Registry.bin"), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(Dump(), "Registry is null\n");
  ASSERT_EQ(StartAt(path), STATUS_SUCCESS);
  EXPECT_EQ(StartAt(path), STATUS_QV_ALREADY_STARTED);
}

TEST_F(RegistryFile, DefaultPathLivesUnderTheRoot) {
  const std::string previous = Platform::RootPrefix();
  Platform::SetRootPrefix(dir.path());
  std::filesystem::create_directories(dir / "Library/QV");
  EXPECT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
  Platform::SetRootPrefix(previous);
  EXPECT_EQ(QvRegistryFinalize(), STATUS_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(dir / "Library/QV/Registry.bin"));
}

}  // namespace
