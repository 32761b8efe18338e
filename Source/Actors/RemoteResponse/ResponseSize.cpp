#include "Source/Actors/RemoteResponse/ResponseSize.h"

#include <limits>

#include "Source/Actors/RemoteResponse/Utf8Stream.h"

namespace ResponseSize {
namespace {

// Bytes and UTF-16 units of the character at the start of `text`: a four-byte sequence is a surrogate
// pair; a malformed or cut-short byte is taken alone as one unit.
struct Character {
  std::size_t bytes;
  std::size_t units;
};
Character FirstCharacter(std::string_view text) {
  const std::size_t length = Utf8SequenceLength(text);
  if (length == 0 || length == std::numeric_limits<std::size_t>::max()) return {1, 1};
  return {length, length == 4 ? 2u : 1u};
}

}  // namespace

std::size_t Utf16Units(std::string_view text) {
  std::size_t units = 0;
  while (!text.empty()) {
    const Character character = FirstCharacter(text);
    units += character.units;
    text.remove_prefix(character.bytes);
  }
  return units;
}

std::size_t TextFieldBytes(std::string_view text) { return 16 + 2 + 2 * Utf16Units(text); }

std::size_t PrefixWithinUnits(std::string_view text, std::size_t maxUnits) {
  std::size_t bytes = 0, units = 0;
  while (bytes < text.size()) {
    const Character character = FirstCharacter(text.substr(bytes));
    if (units + character.units > maxUnits) break;
    units += character.units;
    bytes += character.bytes;
  }
  return bytes;
}

}  // namespace ResponseSize
