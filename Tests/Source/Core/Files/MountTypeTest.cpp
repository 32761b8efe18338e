#include "Source/Core/Files/MountType.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using Files::MountLineScan;

// What a scan of `table` for mount `id` gives when the table comes in pieces of `piece` bytes.
std::string ScanInPieces(std::string_view table, std::uint64_t id, std::size_t piece) {
  MountLineScan scan(id);
  for (std::size_t at = 0; at < table.size() && !scan.Done(); at += piece) scan.Feed(table.substr(at, piece));
  scan.Finish();
  return scan.Type();
}

// What a scan of the whole of `table`, in pieces of `piece` bytes, gives for mount `id`.
std::string TableScanInPieces(std::string_view table, std::uint64_t id, std::size_t piece) {
  Files::MountTableScan scan;
  for (std::size_t at = 0; at < table.size(); at += piece) scan.Feed(table.substr(at, piece));
  const auto lines = scan.Finish();
  std::string type;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(i == 0 || lines[i - 1].id < lines[i].id) << "not by id, or an id twice";
    if (lines[i].id == id) type = lines[i].type;
  }
  return type;
}

// Mount points and sources are what the users who mount choose, a space written as 4 bytes: a line may
// run to tens of KiB. The scan finds the type of the mount looked for however long the lines around it
// are, and holds the head of that line only, up to a bound. A scan of the whole table gives the same type
// for every mount, a type longer than its bound cut to its registered name.
TEST(MountLineScan, FindsTheMountsTypeWhateverTheLinesAroundItHold) {
  const std::string spaces(4000, ' ');
  std::string escaped;
  for (std::size_t i = 0; i < 4000; ++i) escaped += "\\040";
  const std::string usersLine = "30 1 0:40 / /home/u/m" + escaped + " rw - fuse.x " + escaped + " rw\n";
  std::string usersLines;
  for (int i = 0; i < 100; ++i) usersLines += usersLine;  // some 3 MiB
  const std::string roots = "812 1 0:70 / /mnt/disk rw,relatime shared:5 - ext4 /dev/sdb1 rw\n";
  // Root's own line, its head beyond what the scan holds: its type cannot be read.
  const std::string longHead =
      "813 1 0:71 / /mnt/" + std::string(MountLineScan::kHeadBytes, 'a') + " rw - ext4 /dev/x rw\n";
  struct Case {
    const char* name;
    std::string table;
    std::uint64_t id;
    const char* type;               // "": none read
    const char* inTable = nullptr;  // what a scan of the whole table gives, where not `type`
  };
  const std::string longType = "fuse." + std::string(Files::MountTableScan::kTypeBytes, 's');
  const Case cases[] = {
      {"after users' long lines", usersLines + roots, 812, "ext4"},
      {"before them", roots + usersLines, 812, "ext4"},
      {"a user's own line", "31 1 0:41 / /m rw - fuse.sshfs u@h:/ rw\n" + usersLines, 31, "fuse.sshfs"},
      {"an escaped type", "32 1 0:41 / /m rw - fuse.a\\040b s rw\n", 32, "fuse.a b"},
      {"an id that another begins with", "8120 1 0:1 / / rw - nfs s rw\n81 1 0:1 / / rw - nfs s rw\n" + roots, 812,
       "ext4"},
      {"an id that begins another", roots, 81, ""},
      {"an id inside a line, not at its start", "9 1 0:1 / /812 rw - nfs s rw\n", 812, ""},
      {"a line without the separator", "812 1 0:70 / /mnt rw ext4 /dev/sdb1 rw\n" + roots, 812, ""},
      {"a line whose type is its last field", "812 1 0:70 / /mnt rw - ext4\n", 812, ""},
      {"an id beyond 64 bits", "18446744073709551617 1 0:1 / / rw - nfs s rw\n" + roots, 812, "ext4"},
      {"a head beyond the bound", longHead + usersLines, 813, ""},
      {"no such mount", usersLines + roots, 814, ""},
      {"the last line without its end", "812 1 0:70 / /mnt rw - ext4 /dev/sdb1 rw", 812, "ext4"},
      {"an empty table", "", 812, ""},
      {"a subtype past the bound", "33 1 0:41 / /m rw - " + longType + " s rw\n" + roots, 33, longType.c_str(), "fuse"},
      {"two lines of one id", "812 1 0:70 / /mnt rw - nfs s rw\n" + roots, 812, "nfs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::size_t piece : {c.table.size() + 1, std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(ScanInPieces(c.table, c.id, piece), c.type);
      // (a byte at a time through a whole table of long lines takes long under the sanitizers)
      if (piece > 1 || c.table.size() < 4096) {
        EXPECT_EQ(TableScanInPieces(c.table, c.id, piece), c.inTable != nullptr ? c.inTable : c.type);
      }
    }
    std::string type;
    EXPECT_EQ(Files::TypeOnMountLine(c.table, c.id, &type), *c.type != '\0');
    EXPECT_EQ(type, *c.type != '\0' ? c.type : "");
  }
}

}  // namespace
