// Quarantine, listing, release, delete, unwhitelist and purge on a real folder under a temporary root.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "Source/Core/Files/FileIo.h"
#include "Source/Core/Quarantine/QuarantineCodes.h"
#include "Source/Core/Quarantine/QuarantineDeletion.h"
#include "Source/Core/Quarantine/QuarantineFormat.h"
#include "Tests/Source/Core/Quarantine/QuarantineFixture.h"

namespace {

using namespace QuarantineTest;
namespace fs = std::filesystem;

constexpr std::uint64_t kDay = 864'000'000'000ULL;

std::string Xor(std::string bytes) {
  for (char& c : bytes) c = static_cast<char>(c ^ 0x7E);
  return bytes;
}

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

class QuarantineOperations : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    MountTestVolume();
  }

  std::string DataPathOf(const QUARANTINE_INFO* info) const { return Narrow(info->DataFilePath); }
  std::string MetadataPathOf(const QUARANTINE_INFO* info) const { return DataPathOf(info) + ".qvq"; }

  // Lists with an optional filter and maximum age.
  List ListAll(const SIZED_BUFFER* filter = nullptr, const std::uint64_t* maxAge = nullptr) {
    List list;
    EXPECT_EQ(GetQuarantinedFiles(filter, maxAge, &list.head), STATUS_SUCCESS);
    return list;
  }

  // Writes a version-3 metadata file of `hash` and `path` quarantined at `time` into the folder.
  void PlantRecord(std::uint8_t seed, const std::string& path, std::uint64_t time) {
    Hash hash = HashOf(seed);
    const std::u16string wide = Wide(path);
    const UNICODE_STRING text = View(wide);
    const std::u16string folder = Wide(folder_);
    const UNICODE_STRING folderText = View(folder);
    QUARANTINE_INFO* info = BuildQuarantineInfo(&folderText, &text, hash.data(), 0, nullptr);
    ASSERT_NE(info, nullptr);
    info->State = QuarantineStateQuarantined;
    info->QuarantineTime = time;
    fs::create_directories(folder_);
    ASSERT_EQ(PersistQuarantineInfo(info), STATUS_SUCCESS);
    FreeQuarantineInfoList(info);
  }
};

TEST_F(QuarantineOperations, AnEmptyFileGivesATwelveByteDataFileAndIsReleasedEmpty) {
  const std::string path = MakeFile("empty", "");
  QUARANTINE_INFO* info = Quarantine(path, Sha256Of(""));
  ASSERT_NE(info, nullptr) << std::hex << status_ << " " << detail_;
  List owned{info};
  EXPECT_EQ(detail_, 0x1000);
  EXPECT_EQ(info->State, QuarantineStateQuarantined);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(ReadAll(DataPathOf(info)), std::string("QVQD\0\0\0\0\0\0\0\0", 12));
  EXPECT_EQ(fs::status(folder_).permissions() & fs::perms::all, fs::perms::owner_all);

  List listed = ListAll();
  ASSERT_EQ(listed.records().size(), 1u);
  EXPECT_EQ(Narrow(listed.head->OriginalPath), path);
  EXPECT_EQ(listed.head->Detail, 0x1000);
  ASSERT_EQ(ReleaseQuarantinedFiles(listed.head), STATUS_SUCCESS);
  EXPECT_EQ(listed.head->State, QuarantineStateReleased);
  EXPECT_EQ(listed.head->Detail, 0x7000);
  ASSERT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_FALSE(fs::exists(DataPathOf(info)));
  EXPECT_TRUE(fs::exists(MetadataPathOf(info)));  // the record stays, in state 2
  List again = ListAll();
  ASSERT_EQ(again.records().size(), 1u);
  EXPECT_EQ(again.head->State, QuarantineStateReleased);
}

// Descriptors of this process that refer to `path` (deleted or not).
std::size_t DescriptorsOpenOn(const std::string& path) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (!error && (target == path || target == path + " (deleted)")) ++count;
  }
  return count;
}

// The original and the copy are unlinked while still open and their last close (which frees their
// blocks) is left to the worker: the names are gone when the calls return, and no descriptor survives
// the store's stop.
TEST_F(QuarantineOperations, UnlinkedFilesAreClosedByTheWorkerAndNoneOutlivesTheStore) {
  const std::string content = RandomBytes(3 * kQuarantineChunkSize, 11);
  const std::string path = MakeFile("closed-later.bin", content);
  QUARANTINE_INFO* info = Quarantine(path, Sha256Of(content));
  ASSERT_NE(info, nullptr) << std::hex << status_ << " " << detail_;
  List owned{info};
  EXPECT_FALSE(fs::exists(path));
  const std::string data = DataPathOf(info);
  List listed = ListAll();
  ASSERT_EQ(ReleaseQuarantinedFiles(listed.head), STATUS_SUCCESS);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(fs::exists(data));
  QuarantineFinalize();
  EXPECT_EQ(QuarantineClosesWaiting(), 0u);
  EXPECT_EQ(DescriptorsOpenOn(path), 0u);
  EXPECT_EQ(DescriptorsOpenOn(data), 0u);
  ASSERT_EQ(QuarantineInitialize(), STATUS_SUCCESS);  // for the fixture's stop
}

TEST_F(QuarantineOperations, ContentCrossingChunksIsEncodedAndRestoredWithItsOwnerAndMode) {
  const std::string content = RandomBytes(2 * kQuarantineChunkSize + 12345, 7);
  const std::string path = MakeFile("big.bin", content);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  const int fd = open(path.c_str(), O_RDONLY);
  _UNIX_ATTRS attributes{};
  ASSERT_EQ(QvGetFileAttributes(fd, &attributes), STATUS_SUCCESS);
  close(fd);
  std::uint8_t stored[12] = {};
  std::memcpy(stored, &attributes.Uid, 4);
  std::memcpy(stored + 4, &attributes.Gid, 4);
  std::memcpy(stored + 8, &attributes.Mode, 2);
  QUARANTINE_INFO* info = Quarantine(path, Sha256Of(content), 12, stored);
  ASSERT_NE(info, nullptr) << std::hex << status_ << " " << detail_;
  List owned{info};
  const std::string data = ReadAll(DataPathOf(info));
  ASSERT_EQ(data.size(), 12 + content.size());
  EXPECT_EQ(data.substr(12), Xor(content));

  List listed = ListAll();
  ASSERT_EQ(ReleaseQuarantinedFiles(listed.head), STATUS_SUCCESS);
  EXPECT_EQ(ReadAll(path), content);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(QuarantineOperations, ListingSkipsWhatItCannotReadAndFiltersByAge) {
  const std::uint64_t now = QuarantineNow();
  PlantRecord(1, "/old", now - 31 * kDay);
  PlantRecord(2, "/recent", now - kDay);
  PlantRecord(3, "/future", now + kDay);
  // Unreadable entries of every kind sit beside them.
  WriteAll(folder_ + "junk.qvq", "QVQF");
  WriteAll(folder_ + "data_quarantine", "QVQD\0\0\0\0\0\0\0\0");
  fs::create_directory(folder_ + "folder.qvq");
  ASSERT_EQ(mkfifo((folder_ + "fifo.qvq").c_str(), 0600), 0);

  List all = ListAll();
  EXPECT_EQ(all.records().size(), 3u);

  const std::uint64_t maxAge = 30 * kDay;
  List aged = ListAll(nullptr, &maxAge);
  std::vector<std::string> paths;
  for (QUARANTINE_INFO* r : aged.records()) paths.push_back(Narrow(r->OriginalPath));
  std::sort(paths.begin(), paths.end());
  // A record stamped after now (the clock was set back since) is recent, not old: a purge would throw
  // away the only copy of a file quarantined just now.
  EXPECT_EQ(paths, (std::vector<std::string>{"/old"}));
}

TEST_F(QuarantineOperations, MetadataFilesOfBadVersionsOrPathLengthsAreSkipped) {
  const std::uint64_t now = QuarantineNow();
  PlantRecord(1, "/good", now);
  const std::string good = folder_ + FolderNames().front();
  const std::string bytes = ReadAll(good);
  auto variant = [&](const std::string& name, std::size_t offset, std::uint32_t value) {
    std::string copy = bytes;
    std::memcpy(copy.data() + offset, &value, 4);
    WriteAll(folder_ + name, copy);
  };
  variant("v0.qvq", 4, 0);
  variant("v4.qvq", 4, 4);
  variant("path0.qvq", 52, 0);
  variant("path521.qvq", 52, 521);
  variant("pathodd.qvq", 52, 9);
  List all = ListAll();
  ASSERT_EQ(all.records().size(), 1u);
  EXPECT_EQ(Narrow(all.head->OriginalPath), "/good");
}

TEST_F(QuarantineOperations, TheHashFilterMustBeExactlyThirtyTwoBytes) {
  List a{Quarantine(MakeFile("a", "aaa"), Sha256Of("aaa"))};
  List b{Quarantine(MakeFile("b", "bbb"), Sha256Of("bbb"))};
  ASSERT_NE(a.head, nullptr);
  ASSERT_NE(b.head, nullptr);
  Hash wanted = Sha256Of("bbb");
  SIZED_BUFFER filter = Buffer(wanted);
  List matching = ListAll(&filter);
  ASSERT_EQ(matching.records().size(), 1u);
  EXPECT_EQ(Narrow(matching.head->OriginalPath), files_ + "/b");

  for (std::uint32_t length : {0u, 1u, 31u, 33u}) {
    SIZED_BUFFER wrong{length, wanted.data()};
    QUARANTINE_INFO* list = nullptr;
    EXPECT_EQ(GetQuarantinedFiles(&wrong, nullptr, &list), STATUS_INVALID_PARAMETER) << length;
    EXPECT_EQ(list, nullptr);
  }
  SIZED_BUFFER empty{32, nullptr};
  QUARANTINE_INFO* list = nullptr;
  EXPECT_EQ(GetQuarantinedFiles(&empty, nullptr, &list), STATUS_INVALID_PARAMETER);
}

TEST_F(QuarantineOperations, RefusedRequestsChangeNothing) {
  const std::string path = MakeFile("keep", "keep");
  Hash hash = HashOf(3);
  const std::u16string wide = Wide(path);
  const UNICODE_STRING text = View(wide);
  QUARANTINE_INFO* info = nullptr;
  std::uint16_t detail = 0;
  SIZED_BUFFER shortHash{31, hash.data()};
  EXPECT_EQ(QuarantineFile(&text, &shortHash, &info, &detail, 0, nullptr), STATUS_INVALID_PARAMETER);
  const std::u16string longPath = Wide("/" + std::string(260, 'x'));
  const UNICODE_STRING longText = View(longPath);
  SIZED_BUFFER full = Buffer(hash);
  EXPECT_EQ(QuarantineFile(&longText, &full, &info, &detail, 0, nullptr), STATUS_NAME_TOO_LONG);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(ReadAll(path), "keep");
  EXPECT_TRUE(FolderNames().empty());
}

TEST_F(QuarantineOperations, FailedQuarantinesKeepTheOriginalAndPersistStateFour) {
  struct Case {
    const char* name;
    std::function<std::string()> make;
    std::uint16_t detail;
  };
  const Case cases[] = {
      {"unknown volume",
       [&] {
         Fake().device = "/dev/qvtest10";  // the known /dev/qvtest1 is only its prefix
         return MakeFile("f1", "x");
       },
       0x1008},
      {"refused file system",
       [&] {
         Fake().type = "nfs4";
         return MakeFile("f2", "x");
       },
       0x100A},
      {"a symbolic link",
       [&] {
         const std::string target = MakeFile("target", "x");
         fs::create_symlink(target, files_ + "/link");
         return files_ + "/link";
       },
       0x1004},
      {"a FIFO",
       [&] {
         mkfifo((files_ + "/fifo").c_str(), 0600);
         return files_ + "/fifo";
       },
       0x1004},
      {"missing", [&] { return files_ + "/missing"; }, 0x1004},
  };
  std::uint8_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake() = FakeFileSystem{};
    const std::string path = c.make();
    const bool existed = fs::exists(fs::symlink_status(path));
    EXPECT_EQ(Quarantine(path, HashOf(seed)), nullptr);
    EXPECT_FALSE(NT_SUCCESS(status_));
    EXPECT_EQ(detail_, c.detail);
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), existed);
    Hash hash = HashOf(seed++);
    SIZED_BUFFER filter = Buffer(hash);
    List listed = ListAll(&filter);
    ASSERT_EQ(listed.records().size(), 1u);
    EXPECT_EQ(listed.head->State, QuarantineStateFailed);
    EXPECT_EQ(listed.head->Detail, c.detail);
    EXPECT_EQ(listed.head->Status, status_);
  }
}

TEST_F(QuarantineOperations, VolumeListDecidesWhatMayBeQuarantined) {
  QuarantineFinalize();
  ASSERT_EQ(QuarantineInitialize(), STATUS_SUCCESS);  // an empty volume list
  struct Mount {
    const char* device;
    const std::uint8_t *writable, *network, *removable, *ejectable;
  };
  const std::uint8_t zero = 0, one = 1;
  struct Case {
    const char* name;
    std::vector<Mount> mounts;
    std::vector<const char*> unmounts;
    NTSTATUS status;
    std::uint16_t detail;
  };
  const Case cases[] = {
      {"no volume known", {}, {}, STATUS_QV_UNRECOGNIZED_MEDIA, 0x1008},
      {"fixed, writable, local", {{kTestDevice, &one, &zero, &zero, &zero}}, {}, STATUS_SUCCESS, 0x1000},
      {"no media fields",
       {{kTestDevice, nullptr, nullptr, nullptr, nullptr}},
       {},
       STATUS_QV_MEDIA_WRITE_PROTECTED,
       0x1009},
      {"writable 0", {{kTestDevice, &zero, &zero, &zero, &zero}}, {}, STATUS_QV_MEDIA_WRITE_PROTECTED, 0x1009},
      {"a later writable 1 does not clear not-writable",
       {{kTestDevice, &zero, &zero, &zero, &zero}, {kTestDevice, &one, &zero, &zero, &zero}},
       {},
       STATUS_QV_MEDIA_WRITE_PROTECTED,
       0x1009},
      {"a later network 1 sets the flag",
       {{kTestDevice, &one, &zero, &zero, &zero}, {kTestDevice, &one, &one, &zero, &zero}},
       {},
       STATUS_QV_UNRECOGNIZED_MEDIA,
       0x1007},
      {"network", {{kTestDevice, &one, &one, &zero, &zero}}, {}, STATUS_QV_UNRECOGNIZED_MEDIA, 0x1007},
      {"removable", {{kTestDevice, &one, &zero, &one, &zero}}, {}, STATUS_QV_UNRECOGNIZED_MEDIA, 0x1007},
      {"ejectable", {{kTestDevice, &one, &zero, &zero, &one}}, {}, STATUS_QV_UNRECOGNIZED_MEDIA, 0x1007},
      {"network field absent", {{kTestDevice, &one, nullptr, &zero, &zero}}, {}, STATUS_QV_UNRECOGNIZED_MEDIA, 0x1007},
      {"a name that is only a prefix of the device",
       {{"/dev/qvtest", &one, &zero, &zero, &zero}},
       {},
       STATUS_QV_UNRECOGNIZED_MEDIA,
       0x1008},
      {"a longer name than the device",
       {{"/dev/qvtest10", &one, &zero, &zero, &zero}},
       {},
       STATUS_QV_UNRECOGNIZED_MEDIA,
       0x1008},
      {"unmounted again",
       {{kTestDevice, &one, &zero, &zero, &zero}},
       {kTestDevice},
       STATUS_QV_UNRECOGNIZED_MEDIA,
       0x1008},
      {"another unmounted", {{kTestDevice, &one, &zero, &zero, &zero}}, {"/dev/other"}, STATUS_SUCCESS, 0x1000},
  };
  const int fd = open(MakeFile("probe", "x").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::u16string> names;
    for (const Mount& m : c.mounts) {
      names.push_back(Wide(m.device));
      const UNICODE_STRING text = View(names.back());
      ASSERT_EQ(SaveVolumeData({&text, m.writable, m.network, m.removable, m.ejectable}), STATUS_SUCCESS);
    }
    for (const char* device : c.unmounts) {
      names.push_back(Wide(device));
      const UNICODE_STRING text = View(names.back());
      EXPECT_EQ(ReleaseVolumeData(&text), STATUS_SUCCESS);
    }
    QUARANTINE_GLOBALS* globals = g_QuarantineGlobals.load();
    std::uint16_t detail = 0;
    std::unique_lock store(globals->StoreLock);
    EXPECT_EQ(FileSafeForQuarantine(globals, fd, &detail), c.status);
    EXPECT_EQ(detail, c.detail);
    store.unlock();
    FreeQuarantineVolumes(globals);
  }
  Fake().error = EIO;
  std::uint16_t detail = 0;
  EXPECT_EQ(FileSafeForQuarantine(g_QuarantineGlobals.load(), fd, &detail), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(detail, 0x1008);
  close(fd);
  EXPECT_EQ(SaveVolumeData({nullptr, nullptr, nullptr, nullptr, nullptr}), STATUS_QV_VOLUME_NAME_MISSING);
  EXPECT_EQ(ReleaseVolumeData(nullptr), STATUS_SUCCESS);
}

TEST_F(QuarantineOperations, ReleasingARecordNotInStateOneChangesNothing) {
  const std::string path = MakeFile("d", "content");
  List owned{Quarantine(path, Sha256Of("content"))};
  ASSERT_NE(owned.head, nullptr);
  List listed = ListAll();
  ASSERT_EQ(DeleteQuarantinedFiles(listed.head), STATUS_SUCCESS);
  EXPECT_EQ(listed.head->State, QuarantineStateDeleted);
  EXPECT_EQ(listed.head->Detail, 0x3000);
  EXPECT_FALSE(fs::exists(DataPathOf(listed.head)));
  const std::uint64_t stateTime = listed.head->StateTime;
  const std::string metadata = ReadAll(MetadataPathOf(listed.head));

  List deleted = ListAll();
  EXPECT_EQ(deleted.head->State, QuarantineStateDeleted);
  EXPECT_EQ(ReleaseQuarantinedFiles(deleted.head), STATUS_SUCCESS);
  EXPECT_EQ(deleted.head->State, QuarantineStateDeleted);
  EXPECT_EQ(deleted.head->StateTime, stateTime);
  EXPECT_EQ(ReadAll(MetadataPathOf(listed.head)), metadata);
  EXPECT_FALSE(fs::exists(path));
  // Deleting again only acts on state 1 too.
  EXPECT_EQ(DeleteQuarantinedFiles(deleted.head), STATUS_SUCCESS);
  EXPECT_EQ(deleted.head->Detail, 0x3000);
}

// A file at the original path (the user's new file, a link, a folder) is never replaced nor written
// through: the release says the name is taken and the record stays releasable.
TEST_F(QuarantineOperations, ReleaseNeverReplacesWhatIsAtThePath) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> plant;
    std::function<bool(const std::string& path)> unchanged;
  };
  const std::string victim = MakeFile("victim", "do not touch");
  const Case cases[] = {
      {"a link", [&](const std::string& path) { fs::create_symlink(victim, path); },
       [&](const std::string& path) {
         return fs::is_symlink(path) && fs::read_symlink(path) == victim && ReadAll(victim) == "do not touch";
       }},
      {"a new file", [](const std::string& path) { WriteAll(path, "the user's new file"); },
       [](const std::string& path) { return ReadAll(path) == "the user's new file"; }},
      {"a folder", [](const std::string& path) { fs::create_directory(path); },
       [](const std::string& path) { return fs::is_directory(path) && fs::is_empty(path); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string content = "original " + std::to_string(n);
    const std::string path = MakeFile("taken-" + std::to_string(n++), content);
    Hash hash = Sha256Of(content);
    List owned{Quarantine(path, hash)};
    ASSERT_NE(owned.head, nullptr);
    c.plant(path);
    SIZED_BUFFER filter = Buffer(hash);
    List listed = ListAll(&filter);
    EXPECT_EQ(ReleaseQuarantinedFiles(listed.head), STATUS_QV_OBJECT_NAME_COLLISION);
    EXPECT_TRUE(c.unchanged(path));
    EXPECT_EQ(listed.head->State, QuarantineStateQuarantined);
    EXPECT_EQ(listed.head->Detail, 0x2002);
    EXPECT_EQ(listed.head->Status, STATUS_QV_OBJECT_NAME_COLLISION);
    EXPECT_TRUE(fs::exists(DataPathOf(owned.head)));

    fs::remove(path);
    List again = ListAll(&filter);
    EXPECT_EQ(ReleaseQuarantinedFiles(again.head), STATUS_SUCCESS);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(ReadAll(path), content);
  }
  EXPECT_EQ(ReadAll(victim), "do not touch");
}

TEST_F(QuarantineOperations, AFileRenamedOverThePathAfterItWasOpenedIsKeptAndOnlyTheOpenedOneIsCopied) {
  const std::string path = MakeFile("swapped", "the opened file");
  const int opened = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  WriteAll(files_ + "/newcomer", "someone else's file");
  fs::rename(files_ + "/newcomer", path);
  const std::u16string wide = Wide(path);
  const UNICODE_STRING text = View(wide);
  Hash hash = Sha256Of("the opened file");
  SIZED_BUFFER buffer = Buffer(hash);
  QUARANTINE_INFO* info = nullptr;
  std::uint16_t detail = 0;
  ASSERT_EQ(QuarantineOpenedFile(opened, &text, &buffer, &info, &detail, 0, nullptr), STATUS_SUCCESS);
  close(opened);
  List owned{info};
  EXPECT_EQ(ReadAll(path), "someone else's file") << "the file now at the path was never quarantined";
  EXPECT_EQ(detail, 0x1014);
  EXPECT_EQ(info->State, QuarantineStateQuarantined);
  fs::remove(path);
  List listed = ListAll();
  ASSERT_EQ(ReleaseQuarantinedFiles(listed.head), STATUS_SUCCESS);
  EXPECT_EQ(ReadAll(path), "the opened file");
}

// A link in a folder that nobody but root can change is the system's own: quarantine and release walk the
// path through it. (A user's link is never followed: QuarantineNeverLoses.)
TEST_F(QuarantineOperations, ALinkOnlyRootCanChangeIsFollowedByQuarantineAndRelease) {
  fs::create_directories(files_ + "/real");
  fs::create_directory_symlink(files_ + "/real", files_ + "/alias");  // in root's folder, mode 0755
  WriteAll(files_ + "/real/payload", "restored bytes");
  List owned{Quarantine(files_ + "/alias/payload", Sha256Of("restored bytes"))};
  ASSERT_NE(owned.head, nullptr) << std::hex << status_ << " " << detail_;
  EXPECT_EQ(detail_, 0x1000);
  EXPECT_FALSE(fs::exists(files_ + "/real/payload"));
  List listed = ListAll();
  ASSERT_EQ(ReleaseQuarantinedFiles(listed.head), STATUS_SUCCESS);
  EXPECT_EQ(ReadAll(files_ + "/real/payload"), "restored bytes");
}

TEST_F(QuarantineOperations, AFifoPlantedAsTheDataFileFailsTheReleaseWithoutBlocking) {
  const std::string path = MakeFile("fifo-data", "content");
  List owned{Quarantine(path, Sha256Of("content"))};
  ASSERT_NE(owned.head, nullptr);
  fs::remove(DataPathOf(owned.head));
  ASSERT_EQ(mkfifo(DataPathOf(owned.head).c_str(), 0600), 0);
  // A writer that holds the FIFO open and never writes: a blocking read would wait forever.
  const int writer = open(DataPathOf(owned.head).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  List listed = ListAll();
  EXPECT_NE(ReleaseQuarantinedFiles(listed.head), STATUS_SUCCESS);
  close(writer);
  EXPECT_FALSE(fs::exists(path));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(files_)) names.push_back(entry.path().filename());
  EXPECT_TRUE(names.empty()) << "no temporary file stays beside the path";
}

// The bytes of a large file, read at once.
std::string WholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(fs::file_size(path)), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Runs `body` in a child process whose files may grow to `limit` bytes at most (a full disk), and
// gives its exit code.
int InChildWithFileSizeLimit(rlim_t limit, const std::function<bool()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead of ending the child
    const rlimit bound{limit, limit};
    _exit(setrlimit(RLIMIT_FSIZE, &bound) == 0 && body() ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(QuarantineOperations, AFullDiskFailsQuarantineAndReleaseAndLosesNothing) {
  const std::string content = RandomBytes(256 * 1024, 43);
  const std::string path = MakeFile("too-big", content);
  EXPECT_EQ(InChildWithFileSizeLimit(
                64 * 1024, [&] { return Quarantine(path, Sha256Of(content)) == nullptr && !NT_SUCCESS(status_); }),
            0);
  EXPECT_EQ(ReadAll(path), content) << "the original stays when its copy could not be written";
  List failed = ListAll();
  ASSERT_EQ(failed.records().size(), 1u);
  EXPECT_EQ(failed.head->State, QuarantineStateFailed);
  EXPECT_FALSE(fs::exists(DataPathOf(failed.head)));
  for (const std::string& name : FolderNames()) EXPECT_NE(name.front(), '.') << "a partial copy stayed: " << name;

  Hash hash = Sha256Of(content);
  List owned{Quarantine(path, hash)};
  ASSERT_NE(owned.head, nullptr);
  SIZED_BUFFER filter = Buffer(hash);
  EXPECT_EQ(InChildWithFileSizeLimit(64 * 1024,
                                     [&] {
                                       List listed = ListAll(&filter);
                                       return !NT_SUCCESS(ReleaseQuarantinedFiles(listed.head));
                                     }),
            0);
  EXPECT_FALSE(fs::exists(path)) << "no partial restore at the path";
  EXPECT_TRUE(fs::is_empty(files_)) << "no temporary file beside the path";
  List kept = ListAll(&filter);
  ASSERT_NE(kept.head, nullptr);
  EXPECT_EQ(kept.head->State, QuarantineStateQuarantined);
  ASSERT_EQ(ReleaseQuarantinedFiles(kept.head), STATUS_SUCCESS);
  EXPECT_EQ(ReadAll(path), content);
}

TEST_F(QuarantineOperations, AQuarantineKilledMidwayLeavesTheOriginalAndARecordNeitherListedAsDoneNorReleased) {
  const std::string content(4u << 20, 'k');
  const std::string path = MakeFile("killed", content);
  const pid_t child = fork();
  if (child == 0) {
    // Killed once the copy is written, before it is stored: the record says "under way".
    SetQuarantineStepHook([](QuarantineStep step) {
      if (step == QuarantineStep::Copied) raise(SIGKILL);
    });
    _exit(Quarantine(path, Sha256Of(content)) != nullptr ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the quarantine was not killed midway";

  EXPECT_EQ(WholeFile(path), content);
  List listed = ListAll();
  ASSERT_EQ(listed.records().size(), 1u);
  EXPECT_EQ(listed.head->State, QuarantineStateUnderWay);
  EXPECT_EQ(ReleaseQuarantinedFiles(listed.head), STATUS_SUCCESS);
  EXPECT_EQ(listed.head->State, QuarantineStateUnderWay) << "an unfinished copy is never restored";
  EXPECT_EQ(WholeFile(path), content);

  List again{Quarantine(path, Sha256Of(content))};
  ASSERT_NE(again.head, nullptr) << status_;
  List done = ListAll();
  ASSERT_EQ(done.records().size(), 1u);
  EXPECT_EQ(done.head->State, QuarantineStateQuarantined);
  ASSERT_EQ(ReleaseQuarantinedFiles(done.head), STATUS_SUCCESS);
  EXPECT_EQ(WholeFile(path), content);
}

TEST_F(QuarantineOperations, AFailedRestoreLeavesThePathAndTheRecordAsTheyWere) {
  const std::string path = MakeFile("short", std::string(1000, 'z'));
  List owned{Quarantine(path, Sha256Of(std::string(1000, 'z')))};
  ASSERT_NE(owned.head, nullptr);
  fs::resize_file(DataPathOf(owned.head), 500);  // fewer bytes than the header states
  WriteAll(path, "a newer file");
  List listed = ListAll();
  EXPECT_EQ(ReleaseQuarantinedFiles(listed.head), STATUS_QV_END_OF_FILE);
  EXPECT_EQ(listed.head->State, QuarantineStateQuarantined);
  EXPECT_EQ(ReadAll(path), "a newer file");
  EXPECT_EQ(fs::file_size(DataPathOf(owned.head)), 500u);
  // No temporary file stays beside the path.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(files_)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"short"});
}

// Nothing restored, the record stays releasable (the plain design said "released" and the copy could
// never be restored again): it notes the open that failed, and a later release restores the file.
TEST_F(QuarantineOperations, ReleaseOpenFailuresKeepTheRecordReleasableWithTheirDetail) {
  const std::string path = MakeFile("gone-data", "x");
  Hash first = Sha256Of("x");
  List owned{Quarantine(path, first)};
  ASSERT_NE(owned.head, nullptr);
  const std::string stored = ReadAll(DataPathOf(owned.head));
  fs::remove(DataPathOf(owned.head));
  SIZED_BUFFER firstFilter = Buffer(first);
  List listed = ListAll(&firstFilter);
  EXPECT_EQ(ReleaseQuarantinedFiles(listed.head), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(listed.head->State, QuarantineStateQuarantined);
  EXPECT_EQ(listed.head->Detail, 0x2001);
  EXPECT_EQ(listed.head->Status, STATUS_OBJECT_NAME_NOT_FOUND);
  WriteAll(DataPathOf(owned.head), stored);  // the data file is back
  List relisted = ListAll(&firstFilter);
  ASSERT_EQ(relisted.records().size(), 1u);
  EXPECT_EQ(relisted.head->State, QuarantineStateQuarantined);
  EXPECT_EQ(relisted.head->Detail, 0x2001) << "the failure is recorded";
  EXPECT_EQ(ReleaseQuarantinedFiles(relisted.head), STATUS_SUCCESS);
  EXPECT_EQ(ReadAll(path), "x");

  const std::string nested = files_ + "/sub/file";
  fs::create_directories(files_ + "/sub");
  WriteAll(nested, "y");
  Hash hash = Sha256Of("y");
  List second{Quarantine(nested, hash)};
  ASSERT_NE(second.head, nullptr);
  fs::remove_all(files_ + "/sub");  // the original's folder is gone
  SIZED_BUFFER filter = Buffer(hash);
  List again = ListAll(&filter);
  EXPECT_EQ(ReleaseQuarantinedFiles(again.head), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(again.head->State, QuarantineStateQuarantined);
  EXPECT_EQ(again.head->Detail, 0x2002);
  EXPECT_TRUE(fs::exists(DataPathOf(again.head)));
  fs::create_directories(files_ + "/sub");
  List later = ListAll(&filter);
  EXPECT_EQ(ReleaseQuarantinedFiles(later.head), STATUS_SUCCESS);
  EXPECT_EQ(ReadAll(nested), "y");
}

// Anyone who can write in the original's folder can create files there: at names a release would use
// for its temporary file, they must not stop it.
TEST_F(QuarantineOperations, FilesAtTheTemporaryNamesARestoreWouldUseDoNotStopIt) {
  // A first release shows the temporary names the restore uses (none when it uses unnamed files).
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, files_.c_str(), IN_CREATE), 0);
  // Quarantines files/<name> holding `content` and releases it: the release's status.
  const auto quarantineAndRelease = [&](const std::string& name, const std::string& content) {
    Hash hash = Sha256Of(content);
    List owned{Quarantine(MakeFile(name, content), hash)};
    EXPECT_NE(owned.head, nullptr) << std::hex << status_;
    SIZED_BUFFER filter = Buffer(hash);
    List listed = ListAll(&filter);
    return ReleaseQuarantinedFiles(listed.head);
  };
  ASSERT_EQ(quarantineAndRelease("seen", "released once"), STATUS_SUCCESS);
  std::vector<std::string> temporaries;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len > 0 && event->name[0] == '.') temporaries.emplace_back(event->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  close(watch);
  // Whoever saw ".qv-<pid>-<n>.tmp" creates the next ones.
  std::size_t planted = 0;
  for (const std::string& name : temporaries) {
    unsigned pid = 0, number = 0;
    if (std::sscanf(name.c_str(), ".qv-%u-%u.tmp", &pid, &number) != 2) continue;
    for (unsigned next = number + 1; next <= number + 64; ++next) {
      WriteAll(files_ + "/.qv-" + std::to_string(pid) + "-" + std::to_string(next) + ".tmp", "planted");
      ++planted;
    }
  }

  EXPECT_EQ(quarantineAndRelease("blocked", "the user's file"), STATUS_SUCCESS);
  EXPECT_EQ(ReadAll(files_ + "/blocked"), "the user's file");
  std::size_t left = 0;
  for (const auto& entry : fs::directory_iterator(files_)) {
    if (entry.path().filename().string().front() != '.') continue;
    EXPECT_EQ(ReadAll(entry.path()), "planted") << entry.path();
    ++left;
  }
  EXPECT_EQ(left, planted) << "only the planted files start with a dot";
}

TEST_F(QuarantineOperations, ASecondQuarantineOfTheSameContentReplacesTheCopyWhole) {
  const std::string content = RandomBytes(50000, 9);
  const std::string path = MakeFile("twice", content);
  List first{Quarantine(path, Sha256Of(content))};
  ASSERT_NE(first.head, nullptr);
  const int reader = open(DataPathOf(first.head).c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  WriteAll(path, content);
  List second{Quarantine(path, Sha256Of(content))};
  ASSERT_NE(second.head, nullptr);
  EXPECT_EQ(DataPathOf(first.head), DataPathOf(second.head));
  // The first copy was never truncated: a reader that held it still sees all of it.
  struct stat st {};
  ASSERT_EQ(fstat(reader, &st), 0);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), 12 + content.size());
  close(reader);
  EXPECT_EQ(ReadAll(DataPathOf(second.head)).substr(12), Xor(content));
  EXPECT_EQ(FolderNames().size(), 2u);  // one data file, one metadata file, no temporaries
}

TEST_F(QuarantineOperations, SameContentFromTwoPathsIsTwoRecordsReleasedTogether) {
  Hash hash = Sha256Of("same");
  List a{Quarantine(MakeFile("one", "same"), hash)};
  List b{Quarantine(MakeFile("two", "same"), hash)};
  ASSERT_NE(a.head, nullptr);
  ASSERT_NE(b.head, nullptr);
  const std::string nameA = fs::path(DataPathOf(a.head)).filename(), nameB = fs::path(DataPathOf(b.head)).filename();
  EXPECT_EQ(nameA.size(), 84u);
  EXPECT_EQ(nameA.substr(0, 64), nameB.substr(0, 64));
  EXPECT_NE(nameA, nameB);
  SIZED_BUFFER filter = Buffer(hash);
  List listed = ListAll(&filter);
  ASSERT_EQ(listed.records().size(), 2u);
  EXPECT_EQ(ReleaseQuarantinedFiles(listed.head), STATUS_SUCCESS);
  EXPECT_EQ(ReadAll(files_ + "/one"), "same");
  EXPECT_EQ(ReadAll(files_ + "/two"), "same");
}

TEST_F(QuarantineOperations, UnwhitelistAndPurgeRemoveBothFilesInMemoryOnly) {
  for (std::uint32_t kind : {QuarantineStateUnwhitelisted, QuarantineStatePurged}) {
    SCOPED_TRACE(kind);
    List owned{Quarantine(MakeFile("u", "u"), Sha256Of("u"))};
    ASSERT_NE(owned.head, nullptr);
    List listed = ListAll();
    ASSERT_EQ(listed.records().size(), 1u);
    const NTSTATUS status = kind == QuarantineStateUnwhitelisted ? UnwhitelistQuarantinedFiles(listed.head)
                                                                 : PurgeQuarantinedFiles(listed.head);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(listed.head->State, kind);
    EXPECT_EQ(listed.head->Detail, kind == QuarantineStateUnwhitelisted ? 0x6000 : 0x5000);
    EXPECT_TRUE(FolderNames().empty());
    // Its metadata is gone: purging the same record again leaves its state alone.
    listed.head->State = QuarantineStateQuarantined;
    EXPECT_EQ(PurgeQuarantinedFiles(listed.head), STATUS_SUCCESS);
    EXPECT_EQ(listed.head->State, QuarantineStateQuarantined);
  }
}

TEST_F(QuarantineOperations, QuarantinedDataOpensByPathIgnoringCase) {
  const std::string content = "Readable content";
  List owned{Quarantine(MakeFile("Mixed.Case", content), Sha256Of(content))};
  ASSERT_NE(owned.head, nullptr);
  const std::u16string upper = Wide(files_ + "/MIXED.case");
  const UNICODE_STRING upperText = View(upper);
  int fd = -1;
  std::uint64_t size = 0;
  Hash found{};
  ASSERT_EQ(OpenQuarantinedData(nullptr, &upperText, &fd, &size, found.data()), STATUS_SUCCESS);
  EXPECT_EQ(size, content.size());
  EXPECT_EQ(found, Sha256Of(content));
  char bytes[64] = {};
  EXPECT_EQ(read(fd, bytes, sizeof bytes), static_cast<ssize_t>(content.size()));
  EXPECT_EQ(Xor(std::string(bytes, content.size())), content);
  close(fd);

  Hash other = HashOf(14);
  SIZED_BUFFER filter = Buffer(other);
  EXPECT_EQ(OpenQuarantinedData(&filter, &upperText, &fd, &size, nullptr), STATUS_QV_FILE_NOT_AVAILABLE);
  const std::u16string missing = u"/no/such";
  const UNICODE_STRING missingText = View(missing);
  EXPECT_EQ(OpenQuarantinedData(nullptr, &missingText, &fd, &size, nullptr), STATUS_NOT_FOUND);
  EXPECT_EQ(fd, -1);
}

}  // namespace
