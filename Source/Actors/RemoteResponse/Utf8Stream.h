#pragma once
// Turns the bytes a pipe gives, one read at a time, into UTF-8 text. A read may end inside a
// multi-byte character: those bytes are kept and put in front of the next read, so the character is
// decoded whole, once. Bytes that are not UTF-8 become U+FFFD each, rather than costing the rest of
// the read; so does a NUL byte (event texts end at a NUL) and a character the stream ended inside.

#include <string>
#include <string_view>

class Utf8Stream {
 public:
  // The text of `bytes` after what was carried; with `ended` (the pipe gave its last byte) nothing is
  // carried further.
  std::string Decode(std::string_view bytes, bool ended = false);
  // Bytes of an unfinished character waiting for the next read.
  std::size_t Carried() const { return carry_.size(); }

 private:
  std::string carry_;
};

// Length of the well-formed UTF-8 sequence at the start of `bytes`: 0 when it is malformed, or
// SIZE_MAX when it is a correct beginning cut short by the end of `bytes`.
std::size_t Utf8SequenceLength(std::string_view bytes);
