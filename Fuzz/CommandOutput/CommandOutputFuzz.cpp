// A command's output as the remote-response runner reads it: arbitrary bytes cut into reads at
// arbitrary places. The first byte picks the cut points. The text of the reads together must not
// depend on where they were cut, must be well-formed UTF-8 without NUL, and must count as many
// characters as a single read does. Text split over responses comes back whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Source/Actors/RemoteResponse/CharacterCount.h"
#include "Source/Actors/RemoteResponse/ResponseSize.h"
#include "Source/Actors/RemoteResponse/Utf8Stream.h"

namespace {

void CheckWellFormed(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = Utf8SequenceLength(text);
    if (length == 0 || length > text.size() || text[0] == '\0') std::abort();
    text.remove_prefix(length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned step = data[0] % 7 + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  Utf8Stream whole;
  const std::string once = whole.Decode(bytes, true);

  Utf8Stream pieces;
  std::string cut;
  for (std::size_t at = 0; at < bytes.size(); at += step) cut += pieces.Decode(bytes.substr(at, step));
  cut += pieces.Decode({}, true);

  if (cut != once || pieces.Carried() != 0) std::abort();
  CheckWellFormed(once);
  const std::int64_t characters = CountCharacters(once);
  if (characters < 0 || static_cast<std::size_t>(characters) > once.size()) std::abort();
  if (!once.empty() && characters == 0) std::abort();

  // Split as responses split their texts: every piece holds at least one character and at most the
  // units allowed, and the pieces give back the bytes, well-formed or not.
  const std::size_t maxUnits = step + 1;  // room for a surrogate pair
  std::string joined;
  std::size_t units = 0;
  for (std::string_view rest = bytes; !rest.empty();) {
    const std::size_t length = ResponseSize::PrefixWithinUnits(rest, maxUnits);
    const std::size_t pieceUnits = ResponseSize::Utf16Units(rest.substr(0, length));
    if (length == 0 || pieceUnits > maxUnits) std::abort();
    joined += rest.substr(0, length);
    units += pieceUnits;
    rest.remove_prefix(length);
  }
  if (joined != bytes || units != ResponseSize::Utf16Units(bytes)) std::abort();
  return 0;
}
