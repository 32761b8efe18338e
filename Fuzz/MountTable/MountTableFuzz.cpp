// The mount table's lines as the cached walk reads them to tell a link's file system: the text comes
// from the kernel, but mount points and sources in it are what users chose (a FUSE mount's path and
// name). The first 8 bytes are the mount id looked for, the rest the table. A type found belongs to a
// line that starts with that id's number.

#include "Source/Core/Files/MountType.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(std::uint64_t)) return 0;
  std::uint64_t id = 0;
  std::memcpy(&id, data, sizeof id);
  id %= 1000;  // small ids, so that lines of the input name them
  const std::string_view table(reinterpret_cast<const char*>(data) + sizeof id, size - sizeof id);
  std::string type;
  if (!Files::TypeOnMountLine(table, id, &type)) return 0;
  bool named = false;  // some line starts with the id's number
  for (std::string_view rest = table; !rest.empty() && !named;) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    std::uint64_t lineId = 0;
    named = std::from_chars(line.data(), line.data() + line.size(), lineId).ec == std::errc{} && lineId == id;
  }
  if (type.empty() || !named) std::abort();
  (void)Files::NeverStalls(type);
  return 0;
}
