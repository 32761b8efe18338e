#pragma once
// The DFA run loop: one automaton (or a container of automata) over a UTF-16 buffer, a UTF-8 buffer or
// a list of strings that the automaton reads as one input with a delimiter between consecutive strings.
// A run allocates nothing and keeps its whole state in the caller's frame, so any number of threads may
// run one automaton at once; the blob is only read, and never past the end its DfaImage gives.
//
// Results: `matched`; `result` (optional): the accept value, 0 when the run died, 0x0FFFFFFFFFFFFFFF
// when the input ended in a state that does not accept; `captures` (optional): `captureCount` records.

#include <cstdint>
#include <memory>
#include <vector>

#include "NtCompat/SizedBuffer.h"
#include "NtCompat/Status.h"
#include "NtCompat/UnicodeString.h"
#include "Source/Engine/Dfa/DfaBlob.h"
#include "Source/Engine/Dfa/DfaFormat.h"

namespace Dfa {

// A dense step table of a single DFA without capture programs, for callers that keep a DFA for many
// runs: for every state reachable from state 0, the next state and the stop signal per class column.
// A run takes its steps from the table (delimiter steps still read the entries); what the table gives
// is exactly what the entries give, since it is filled by the same step function.
struct DfaAccel {
  const std::uint8_t* header = nullptr;  // the DFA it was built for
  std::uint32_t columns = 0;
  std::uint8_t lowColumn[256] = {};       // column of the symbols 0..255
  std::uint8_t columnOfClass[256] = {};   // column of each class
  std::vector<std::uint32_t> cells;       // rows x columns: target row x columns | kStop | kDead
  std::vector<std::uint32_t> rowOfState;  // per state number below its size; kNoRow when unbuilt
  std::vector<std::uint16_t> stateOfRow;

  static constexpr std::uint32_t kDead = 0x80000000u;
  static constexpr std::uint32_t kStop = 0x40000000u;
  static constexpr std::uint32_t kRowMask = 0x00FFFFFFu;
  static constexpr std::uint32_t kNoRow = 0xFFFFFFFFu;
};

// Builds the step table of a validated single DFA; null when the DFA has capture programs, is a
// container, or would need more than `maxCells` cells.
std::unique_ptr<DfaAccel> BuildDfaAccel(const DfaImage& dfa, std::size_t maxCells = std::size_t{1} << 22);

// Run entry points: every run checks the input kind against the header first (0xE0000003 on a
// mismatch), then runs the container algorithm for a container of version 3 or above, else the single
// automaton. Lists hold 1 to 255 strings (0: 0xC000000D).
NTSTATUS RunDfaSingleBuffer(const void* buffer, std::uint32_t byteLength, const DfaImage& dfa, bool* matched,
                            std::uint64_t* result, _DFA_CAPTURE* captures, std::uint32_t captureCount);
NTSTATUS RunDfaSingleBufferUtf8(const void* buffer, std::uint32_t byteLength, const DfaImage& dfa, bool* matched,
                                std::uint64_t* result, _DFA_CAPTURE* captures, std::uint32_t captureCount);
NTSTATUS RunDfaMultiUnicodeStrings(const UNICODE_STRING* const* strings, std::uint8_t count, const DfaImage& dfa,
                                   bool* matched, std::uint64_t* result, _DFA_CAPTURE* captures,
                                   std::uint32_t captureCount);
NTSTATUS RunDfaOnMultipleSizedBuffers(const _SIZED_BUFFER* const* buffers, std::uint8_t count, const DfaImage& dfa,
                                      bool* matched, std::uint64_t* result, _DFA_CAPTURE* captures,
                                      std::uint32_t captureCount);
NTSTATUS RunDfaOnMultipleSizedBuffersUtf8(const _SIZED_BUFFER* const* buffers, std::uint8_t count, const DfaImage& dfa,
                                          bool* matched, std::uint64_t* result, _DFA_CAPTURE* captures,
                                          std::uint32_t captureCount);
NTSTATUS RunDfaOnMultipleSizedBuffersBinary(const _SIZED_BUFFER* const* buffers, std::uint8_t count,
                                            const DfaImage& dfa, bool* matched, std::uint64_t* result,
                                            _DFA_CAPTURE* captures, std::uint32_t captureCount);

// The matching calls: each checks its arguments (0xC000000D) and writes `matched` only on success.
NTSTATUS DfaFindMatch(const UNICODE_STRING* string, const DfaImage& dfa, bool* matched, std::uint64_t* result,
                      _DFA_CAPTURE* captures, std::uint32_t captureCount);
NTSTATUS DfaFindMatchMultipleStrings(const UNICODE_STRING* const* strings, std::uint32_t count, const DfaImage& dfa,
                                     bool* matched, std::uint64_t* result);
NTSTATUS DfaFindMatchMultipleLargeStrings(const _SIZED_BUFFER* const* buffers, std::uint32_t count, const DfaImage& dfa,
                                          bool* matched, std::uint64_t* result, _DFA_CAPTURE* captures = nullptr,
                                          std::uint32_t captureCount = 0);
NTSTATUS DfaFindMatchMultipleUtf8(const _SIZED_BUFFER* const* buffers, std::uint32_t count, const DfaImage& dfa,
                                  bool* matched, std::uint64_t* result, _DFA_CAPTURE* captures = nullptr,
                                  std::uint32_t captureCount = 0);
NTSTATUS DfaFindMatchLargeString(std::uint32_t byteLength, const void* buffer, const DfaImage& dfa, bool* matched,
                                 std::uint64_t* result, _DFA_CAPTURE* captures = nullptr,
                                 std::uint32_t captureCount = 0);
NTSTATUS DfaFindMatchUtf8(std::uint32_t byteLength, const void* buffer, const DfaImage& dfa, bool* matched,
                          std::uint64_t* result, _DFA_CAPTURE* captures = nullptr, std::uint32_t captureCount = 0);
NTSTATUS DfaFindMatchLargeStringsBinary(const _SIZED_BUFFER* const* buffers, std::uint32_t count, const DfaImage& dfa,
                                        bool* matched, std::uint64_t* result, _DFA_CAPTURE* captures = nullptr,
                                        std::uint32_t captureCount = 0);

}  // namespace Dfa
