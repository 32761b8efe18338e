// The store's volume list under mount reports that keep coming, each of a new name: bounded in records
// and in bytes of names, keeping the volumes that allow quarantine, and counting what it drops.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "Source/Core/Quarantine/QuarantineCodes.h"
#include "Source/Core/Statistics/LossCounter.h"
#include "Tests/Source/Core/Quarantine/QuarantineFixture.h"

namespace {

using namespace QuarantineTest;

std::uint64_t DroppedRow() {
  for (const Statistics::LossRow& row : Statistics::LossRows()) {
    if (row.row == "Volume Records Dropped") return row.count;
  }
  ADD_FAILURE() << "no row Volume Records Dropped";
  return 0;
}

class QuarantineVolumes : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    fd_ = open(MakeFile("probe", "x").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    close(fd_);
    StoreFixture::TearDown();
  }

  // A mount report: a fixed, writable, local volume, or one without media fields (refused for quarantine).
  static NTSTATUS Mount(const std::u16string& name, bool fixed) {
    const UNICODE_STRING text = View(name);
    const std::uint8_t writable = 1, no = 0;
    return fixed ? SaveVolumeData({&text, &writable, &no, &no, &no})
                 : SaveVolumeData({&text, nullptr, nullptr, nullptr, nullptr});
  }
  static std::u16string Numbered(const std::string& prefix, int number) {
    return Wide(prefix + std::to_string(number));
  }

  // Whether a file on `device` may be quarantined, and the detail code.
  std::pair<NTSTATUS, std::uint16_t> Verdict(const std::string& device) {
    Fake().device = device;
    std::uint16_t detail = 0;
    const NTSTATUS status = FileSafeForQuarantine(g_QuarantineGlobals.load(), fd_, &detail);
    return {status, detail};
  }
  static std::size_t Records() {
    QUARANTINE_GLOBALS* globals = g_QuarantineGlobals.load();
    std::shared_lock guard(globals->VolumeLock);
    std::size_t count = 0;
    for (LIST_ENTRY* e = globals->Volumes.Flink; e != &globals->Volumes; e = e->Flink) ++count;
    return count;
  }

  int fd_ = -1;
};

const std::pair<NTSTATUS, std::uint16_t> kAllowed{STATUS_SUCCESS, QuarantineDetail::kSuccess};
const std::pair<NTSTATUS, std::uint16_t> kUnknown{STATUS_QV_UNRECOGNIZED_MEDIA, QuarantineDetail::kVolumeUnknown};

// A flood of reports of volumes that refuse quarantine anyway: the list stays at its bound, the newest
// of them take the places of the oldest, and the volumes that allow quarantine, reported before or
// after the flood, are kept.
TEST_F(QuarantineVolumes, AFloodOfNewNamesKeepsTheListAtItsBoundAndTheVolumesThatAllowQuarantine) {
  ASSERT_EQ(Mount(Wide(kTestDevice), true), STATUS_SUCCESS);
  const std::uint64_t droppedBefore = DroppedRow();
  constexpr int kFlood = 5000;
  for (int i = 0; i < kFlood; ++i) ASSERT_EQ(Mount(Numbered("/dev/flood", i), false), STATUS_SUCCESS) << i;
  EXPECT_EQ(Records(), kMaxQuarantineVolumes);
  EXPECT_EQ(DroppedRow() - droppedBefore, kFlood - (kMaxQuarantineVolumes - 1));
  EXPECT_EQ(Verdict(kTestDevice), kAllowed);
  EXPECT_EQ(Verdict("/dev/flood" + std::to_string(kFlood - 1)).second, QuarantineDetail::kVolumeNotWritable);
  EXPECT_EQ(Verdict("/dev/flood0"), kUnknown) << "the oldest of the flood made room";

  ASSERT_EQ(Mount(Wide("/dev/qvtest2"), true), STATUS_SUCCESS);
  EXPECT_EQ(Verdict("/dev/qvtest2"), kAllowed);
  EXPECT_EQ(Records(), kMaxQuarantineVolumes);
  // An unmount frees its place and its name; a device that is not UTF-8 matches no volume.
  const std::u16string device = Wide(kTestDevice);
  const UNICODE_STRING name = View(device);
  ASSERT_EQ(ReleaseVolumeData(&name), STATUS_SUCCESS);
  EXPECT_EQ(Verdict(kTestDevice), kUnknown);
  ASSERT_EQ(Mount(Wide(kTestDevice), true), STATUS_SUCCESS);
  EXPECT_EQ(Verdict(kTestDevice), kAllowed);
  EXPECT_EQ(Verdict("/dev/\xff"), kUnknown);
}

// When only volumes that allow quarantine fill it, a new one is not recorded (its files are refused as
// on an unknown volume) and counted; the list is full in records or in bytes of names.
TEST_F(QuarantineVolumes, AListFullOfVolumesThatAllowQuarantineRefusesTheNextAndCountsIt) {
  const struct {
    const char* name;
    std::size_t nameUnits;
    std::size_t fit;
  } cases[] = {
      {"full in records", 20, kMaxQuarantineVolumes},
      {"full in bytes of names", 32000, kMaxQuarantineVolumeNameBytes / (32000 * sizeof(char16_t))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreeQuarantineVolumes(g_QuarantineGlobals.load());
    auto nameOf = [&](std::size_t i) {
      std::string name = "/dev/fixed" + std::to_string(i) + "-";
      name.resize(c.nameUnits, 'x');
      return name;
    };
    for (std::size_t i = 0; i < c.fit; ++i) ASSERT_EQ(Mount(Wide(nameOf(i)), true), STATUS_SUCCESS) << i;
    const std::uint64_t droppedBefore = DroppedRow();
    EXPECT_EQ(Mount(Wide(nameOf(c.fit)), true), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Mount(Wide(nameOf(c.fit + 1)), false), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(DroppedRow() - droppedBefore, 2u);
    EXPECT_EQ(Records(), c.fit);
    EXPECT_EQ(Verdict(nameOf(c.fit)), kUnknown);
    EXPECT_EQ(Verdict(nameOf(0)), kAllowed);
    // A report of a known volume still updates it.
    const std::u16string first = Wide(nameOf(0));
    const UNICODE_STRING text = View(first);
    const std::uint8_t one = 1;
    ASSERT_EQ(SaveVolumeData({&text, nullptr, &one, nullptr, nullptr}), STATUS_SUCCESS);
    EXPECT_EQ(Verdict(nameOf(0)).second, QuarantineDetail::kVolumeNotFixed);
  }
}

}  // namespace
