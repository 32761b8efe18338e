#pragma once
// Status codes of the DFA loaders and the run loop.

#include "NtCompat/Status.h"

namespace Dfa {

// A blob too short, of the wrong magic, version or type, a bad relocation chain, a reference or table
// outside the blob; a container with neither gate nor main automata.
inline constexpr NTSTATUS kStatusMalformedBlob = QvStatus(0xC0000001);
// A table or sub-automaton offset that overflows when added to its header address.
inline constexpr NTSTATUS kStatusOffsetOverflow = QvStatus(0xC0000095);
// A malformed single header (version, container flag, capture limits).
inline constexpr NTSTATUS kStatusBadHeader = QvStatus(0xE0000002);
// An unsupported header combination, an input kind the header does not name, too many captures.
inline constexpr NTSTATUS kStatusUnsupported = QvStatus(0xE0000003);
// No strings, a null list, a null buffer with a non-zero length.
inline constexpr NTSTATUS kStatusInvalidParameter = QvStatus(0xC000000D);

}  // namespace Dfa
