#pragma once
// The size of a response event once packaged for the kernel (at most 64 KiB), so that the actor can
// split a response's texts over as many responses as they need. Texts are packaged as UTF-16: a record
// head, a 16-bit byte count, two bytes per code unit.

#include <cstddef>
#include <string_view>

namespace ResponseSize {

// A packaged event's size limit and what a response takes besides its four texts (the event's head and
// its number fields), with room for the universal fields that the routes on the way may add.
inline constexpr std::size_t kMaxPackagedBytes = 0x10000;
inline constexpr std::size_t kNumberFieldsBytes = 8 + 3 * (16 + 4) + 3 * (16 + 8) + (16 + 2);
inline constexpr std::size_t kUniversalFieldsReserve = 2048;
// The most UTF-16 code units one text field of an event can hold.
inline constexpr std::size_t kMaxTextUnits = 16383;

// UTF-16 code units of `text` (a malformed byte counts as one).
std::size_t Utf16Units(std::string_view text);
// The packaged bytes of `text` as a text field: record head, byte count, UTF-16.
std::size_t TextFieldBytes(std::string_view text);
// Bytes of the longest start of `text`, in whole characters (code points), of at most `maxUnits` UTF-16
// code units.
std::size_t PrefixWithinUnits(std::string_view text, std::size_t maxUnits);

}  // namespace ResponseSize
