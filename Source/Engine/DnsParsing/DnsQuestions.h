#pragma once
// Reads the questions of a DNS query message (RFC 1035 layout, big-endian), one per call. Only plain
// queries are read: a response, or a message with answer or authority records, is refused. Every read
// is checked against the message's length first; the bytes are outside input.

#include <cstddef>
#include <cstdint>

#include "NtCompat/Status.h"

namespace Actors::Dns {

inline constexpr std::size_t kHeaderSize = 12;
// Longest name text: 254 bytes, plus its NUL in a 255-byte buffer.
inline constexpr std::size_t kNameBufferSize = 255;
inline constexpr std::size_t kMaxNameLength = kNameBufferSize - 1;
// Compression pointers followed per name at most; one more ends the name as malformed.
inline constexpr int kMaxPointers = 9;

// One question: its name as dotted text (NUL-terminated), its type and its class.
struct Question {
  char name[kNameBufferSize] = {};
  std::size_t nameLength = 0;
  std::uint16_t type = 0;
  std::uint16_t questionClass = 0;
};

// Where the reading of one message stands: the offset after the last question read (0 before the
// first) and the count of questions read.
struct ParserState {
  std::size_t offset = 0;
  std::uint16_t questionsRead = 0;
};

// Reads the next question into `question`. STATUS_SUCCESS: it was the last; STATUS_MORE_ENTRIES:
// another follows; STATUS_INVALID_PARAMETER_2: the message is shorter than what it announces;
// STATUS_INVALID_PARAMETER: malformed. On failure `question` is cleared.
NTSTATUS ParseData(const std::uint8_t* message, std::size_t size, ParserState* state, Question* question);

// Reads the question name at `*offset`, then its type and class; on success `*offset` is past the
// question. The same statuses as ParseData; on failure `question` is cleared and `*offset` unchanged.
NTSTATUS GetName(const std::uint8_t* message, std::size_t size, std::size_t* offset, Question* question);

}  // namespace Actors::Dns
