#pragma once
// Loading DFA channel blobs: the channel header check, the self-relative relocation chain, the loaders
// of the four table types and the validation of a DFA header before it may be run.
//
// Every loader works on the caller's private, writable copy of the channel file (fix-up rewrites it in
// place, once). Beyond the checks of the blob format, every table a loaded DFA points to is bounded by
// the blob: a DFA travels as a DfaImage (header and end of its blob), and neither validation nor a run
// reads past that end.

#include <cstddef>
#include <cstdint>

#include "NtCompat/Status.h"

namespace Dfa {

struct DfaAccel;

// A DFA header (single or container) and the end of the blob that holds it; `accel`, when given, is a
// step table built for this header (BuildDfaAccel) that a run uses in place of scanning entries.
struct DfaImage {
  const std::uint8_t* header = nullptr;
  const std::uint8_t* end = nullptr;
  const DfaAccel* accel = nullptr;

  bool Valid() const { return header != nullptr && end != nullptr && header < end; }
  std::size_t Span() const { return Valid() ? static_cast<std::size_t>(end - header) : 0; }
};

// The four fields of a match-result record.
struct MatchResultValues {
  std::uint32_t first = 0;
  std::uint16_t second = 0;
  std::uint32_t third = 0;
  std::uint16_t fourth = 0;
};

// A loaded string DFA table entry: its tag and its DFA.
struct StringDfaEntry {
  const std::uint8_t* entry = nullptr;  // the 12-byte entry inside the blob
  std::uint32_t tag = 0;
  DfaImage dfa;
};

// A loaded multimatch table: `count` entries of 24 bytes; every entry's result table holds its record
// count inside the blob and its DFA passed validation.
struct MultimatchTable {
  std::uint32_t count = 0;
  const std::uint8_t* entries = nullptr;
  const std::uint8_t* end = nullptr;

  std::uint32_t ResultCount(std::uint32_t i) const;
  const std::uint8_t* ResultTable(std::uint32_t i) const;
  DfaImage DfaAt(std::uint32_t i) const;
};

// A loaded pattern table (type 4): the root, which leaves at least 12 bytes before the blob's end.
struct PatternTable {
  const std::uint8_t* root = nullptr;
  const std::uint8_t* begin = nullptr;
  const std::uint8_t* end = nullptr;
};

// Rewrites the relocation chain that starts at `firstEntry` into pointers.
NTSTATUS FixUpSerializedBuffer(std::uint8_t* buffer, std::uint64_t length, std::uint64_t firstEntry);
// Header checks and fix-up from byte 20.
NTSTATUS FixupBlob(std::uint64_t length, std::uint8_t* blob, std::uint16_t expectedType);

NTSTATUS FixupAndValidateDynPattBlob(std::uint64_t length, std::uint8_t* blob, PatternTable* table = nullptr);
// The first entry, in the order of `preferredVersions`, whose DFA has that header version and passes
// validation; false when none does or the blob is malformed.
bool FixupAndValidateStringDfaBlob(std::uint64_t length, std::uint8_t* blob, std::uint32_t versionCount,
                                   const std::uint16_t* preferredVersions, std::uint16_t expectedType,
                                   StringDfaEntry* chosen);
NTSTATUS FixupAndValidateMultimatchDfaBlob(std::uint64_t length, std::uint8_t* blob, MultimatchTable* table = nullptr);
NTSTATUS FixupAndValidateStringSubstitutionDfaBlob(std::uint64_t length, std::uint8_t* blob);

// Validates a single DFA or a container whose captures lie between min and max, with every table inside
// the image.
NTSTATUS DfaValidateConfig(const DfaImage& dfa, std::uint8_t minCaptures, std::uint8_t maxCaptures);

// The record at `index` of a match-result table; the caller keeps index below the table's count.
MatchResultValues FetchValuesFromBlobTable(const std::uint8_t* resultTable, std::uint32_t index);

// A pointer stored by the fix-up at `at` (unaligned).
const std::uint8_t* LoadReference(const std::uint8_t* at);
// True when [at, at + size) lies within [begin, end).
bool InsideBlob(const std::uint8_t* at, std::size_t size, const std::uint8_t* begin, const std::uint8_t* end);

}  // namespace Dfa
