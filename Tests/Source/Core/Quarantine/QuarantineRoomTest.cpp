// A user's sparse file costs its owner no space, and its copy costs the disk its whole size, written by
// root, who may take the blocks kept for root: the store copies a file only up to a bounded size and only
// where its copy fits in the space left to users with a reserve to spare, and decides so before it reads
// a byte. The quarantine folder lies on a small file system of its own here.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "Source/Core/Quarantine/QuarantineCodes.h"
#include "Source/Core/Quarantine/QuarantineFiles.h"
#include "Source/Core/Quarantine/QuarantineRoom.h"
#include "Tests/Source/Core/Quarantine/QuarantineFixture.h"
#include "Tests/Support/InotifyRace.h"

namespace {

using namespace QuarantineTest;
namespace fs = std::filesystem;
using QuarantineFiles::Fd;

constexpr std::uint64_t kFileSystemSize = 128u << 20;
constexpr off_t kHuge = off_t{1} << 40;

class QuarantineRoom : public StoreFixture {
 protected:
  void SetUp() override {
    ASSERT_EQ(sched_getaffinity(0, sizeof cpus_, &cpus_), 0);
    StoreFixture::SetUp();
    MountTestVolume();
    base_ = root_.path() + "/Library/QV";
    const std::string options = "size=" + std::to_string(kFileSystemSize) + ",mode=0755";
    if (mount("qvtest", base_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      GTEST_SKIP() << "no tmpfs here: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    StoreFixture::TearDown();
    if (mounted_) (void)umount2(base_.c_str(), MNT_DETACH);
    (void)sched_setaffinity(0, sizeof cpus_, &cpus_);
  }

  // files/<name>, the local user's, holding `bytes` and grown, sparse, to `size` bytes when that is more.
  std::string MakeUsersFile(const std::string& name, const std::string& bytes, off_t size = 0) const {
    const std::string path = MakeFile(name, bytes);
    EXPECT_EQ(chown(path.c_str(), 65534, 65534), 0);
    if (size > 0) EXPECT_EQ(truncate(path.c_str(), size), 0);
    return path;
  }

  // The quarantine of `path` failed with `status` and detail 0x100B: the file at its path, `size` bytes
  // long; its record says failed; nothing but records in the folder.
  void ExpectRefused(const std::string& path, off_t size, NTSTATUS status, std::uint16_t detail) {
    EXPECT_EQ(status_, status);
    EXPECT_EQ(detail_, detail);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << "the original is gone";
    EXPECT_EQ(st.st_size, size);
    List listed;
    ASSERT_EQ(GetQuarantinedFiles(nullptr, nullptr, &listed.head), STATUS_SUCCESS);
    for (QUARANTINE_INFO* record : listed.records()) {
      if (Narrow(record->OriginalPath) != path) continue;
      EXPECT_EQ(record->State, QuarantineStateFailed);
      EXPECT_EQ(record->Detail, detail);
      EXPECT_FALSE(fs::exists(Narrow(record->DataFilePath)));
    }
    for (const std::string& name : FolderNames()) EXPECT_NE(name.front(), '.') << "a partial copy stayed: " << name;
  }

  std::string base_;
  bool mounted_ = false;
  cpu_set_t cpus_{};
};

// Nothing of a refused file is read, which inotify shows; a file that fits is copied as ever.
TEST_F(QuarantineRoom, AFileLargerThanTheStoreCopiesOrWithoutRoomIsRefusedBeforeAByteIsRead) {
  struct Case {
    const char* what;
    off_t size;
    bool realHash;  // the hash of the file's bytes: without a bound its copy would be made and kept
    NTSTATUS status;
  };
  const Case cases[] = {
      {"fits", 0, true, STATUS_SUCCESS},
      {"no room for it and the reserve", static_cast<off_t>(kFileSystemSize - kQuarantineSpaceReserve / 2), true,
       STATUS_QV_DISK_FULL},
      {"larger than any copy", static_cast<off_t>(kQuarantineLargestFile) + 1, false, STATUS_QV_FILE_TOO_LARGE},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = "the detected bytes " + std::to_string(round);
    const std::string path = MakeUsersFile("detected" + std::to_string(round++), bytes, c.size);
    std::string whole = bytes;
    if (c.realHash && c.size > 0) whole.resize(static_cast<std::size_t>(c.size), '\0');
    const Hash hash = c.realHash ? Sha256Of(whole) : HashOf(9);
    const Fd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch && inotify_add_watch(watch.get(), path.c_str(), IN_ACCESS) >= 0);

    List owned{Quarantine(path, hash)};
    alignas(inotify_event) char events[4096];
    const bool read = ::read(watch.get(), events, sizeof events) > 0;
    if (NT_SUCCESS(c.status)) {
      EXPECT_EQ(status_, STATUS_SUCCESS);
      EXPECT_NE(owned.head, nullptr);
      EXPECT_TRUE(read) << "the watch sees the copy's reads, so the check below can fail";
      continue;
    }
    EXPECT_EQ(owned.head, nullptr);
    EXPECT_FALSE(read) << "a byte of a refused file was read";
    ExpectRefused(path, c.size, c.status, QuarantineDetail::kDataFileNotCreated);
  }
}

class QuarantineRoomConcurrency : public QuarantineRoom {};

// The file's owner makes it huge once its size was checked, as the store creates the data file: only
// the bytes of the size checked are copied, and the look after the copy refuses a file that changed.
TEST_F(QuarantineRoomConcurrency, AFileGrownOnceItsSizeWasCheckedIsCopiedOnlyUpToThatSize) {
  ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
  const std::string bytes = "the detected bytes";
  const std::string path = MakeUsersFile("detected", bytes);
  // Opened here: the owner, racing, cannot pass the test's private root above it.
  const Fd files(open(files_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(files);
  ASSERT_TRUE(TestSupport::PinCallerToOneCpu());
  TestSupport::RaceStep grow;
  grow.watched = folder_;
  grow.mask = IN_CREATE;
  grow.ending = ".tmp";
  grow.skip = 1;  // the under-way record's temporary file comes first
  grow.uid = grow.gid = 65534;
  grow.action = [&] {
    const Fd file(openat(files.get(), "detected", O_WRONLY | O_CLOEXEC));
    EXPECT_TRUE(file && ftruncate(file.get(), kHuge) == 0) << std::strerror(errno);
  };
  ASSERT_TRUE(WorkerIdle());
  TestSupport::InotifyRacer racer(grow);
  ASSERT_TRUE(racer.Armed());

  List owned{Quarantine(path, Sha256Of(bytes))};
  ASSERT_TRUE(racer.Fired());
  EXPECT_EQ(owned.head, nullptr);
  ExpectRefused(path, kHuge, STATUS_QV_SHARING_VIOLATION, QuarantineDetail::kSizeNotRead);
}

}  // namespace
