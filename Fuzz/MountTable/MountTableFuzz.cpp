// The mount table's lines as the cached walk reads them to tell a link's file system: the text comes
// from the kernel, but mount points and sources in it are what users chose (a FUSE mount's path and
// name). The first 8 bytes are the mount id looked for and the size of the pieces the table comes in,
// the rest the table. The table read in pieces gives what it gives whole; a type found belongs to a line
// that starts with that id's number, and no more than the bound of a line's head was held for it. The
// whole table read for every mount gives each the same type.

#include "Source/Core/Files/MountType.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(std::uint64_t)) return 0;
  std::uint64_t word = 0;
  std::memcpy(&word, data, sizeof word);
  const std::uint64_t id = word % 1000;  // small ids, so that lines of the input name them
  const std::size_t piece = 1 + (word >> 32) % 4096;
  const std::string_view table(reinterpret_cast<const char*>(data) + sizeof word, size - sizeof word);

  Files::MountLineScan inPieces(id);
  for (std::size_t at = 0; at < table.size() && !inPieces.Done(); at += piece) inPieces.Feed(table.substr(at, piece));
  inPieces.Finish();
  std::string type;
  const bool found = Files::TypeOnMountLine(table, id, &type);
  if (found != !inPieces.Type().empty() || (found && type != inPieces.Type())) std::abort();

  // The whole table read in pieces gives every mount's type as the look-up for one gives it, cut to its
  // bound; its lines by id, each id once.
  Files::MountTableScan whole;
  for (std::size_t at = 0; at < table.size(); at += piece) whole.Feed(table.substr(at, piece));
  const auto lines = whole.Finish();
  std::string inWhole;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0 && lines[i - 1].id >= lines[i].id) std::abort();
    if (lines[i].type.size() > Files::MountTableScan::kTypeBytes) std::abort();
    if (lines[i].id == id) inWhole = lines[i].type;
  }
  std::string cut = type;
  if (cut.size() > Files::MountTableScan::kTypeBytes) {
    cut.resize(std::min(cut.find('.'), Files::MountTableScan::kTypeBytes));
  }
  if (inWhole != cut) std::abort();
  if (!found) return 0;

  bool named = false;  // some line starts with the id's number and holds the type within its head
  for (std::string_view rest = table; !rest.empty() && !named;) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    std::uint64_t lineId = 0;
    const auto [after, error] = std::from_chars(line.data(), line.data() + line.size(), lineId);
    named = error == std::errc{} && lineId == id && after != line.data() + line.size() && *after == ' ' &&
            line.find(" - ") < Files::MountLineScan::kHeadBytes;
  }
  if (type.empty() || type.size() > Files::MountLineScan::kHeadBytes || !named) std::abort();
  (void)Files::NeverStalls(type);
  return 0;
}
