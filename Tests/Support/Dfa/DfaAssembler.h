#pragma once
// Test DFA assembler: builds DFA headers and channel blobs in the packed layout the loaders read.
//
// - SearchDfa: a DFA that matches when the input contains any of a set of patterns (each a sequence of
//   symbol sets, e.g. literals or classes), built by subset construction over a class partition of the
//   symbol space; a matching state accepts and loops on every symbol, so the engine stops reading.
// - RawDfa: a hand-written automaton (class map, transitions, capture programs) for edge cases.
// - Container: several DFAs behind one container header.
// - Blob builders: string DFA tables (type 5), multimatch tables (type 10), pattern tables (type 4) and
//   substitution tables (type 12), with the relocation chain written.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace DfaTest {

using Bytes = std::vector<std::uint8_t>;

// Inclusive symbol ranges.
struct SymbolSet {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  bool Contains(std::uint32_t s) const;
};
using Pattern = std::vector<SymbolSet>;

Pattern Literal(std::u32string_view text);
Pattern LiteralUtf8(std::string_view text);  // by code point
Pattern LiteralBytes(std::string_view bytes);

struct SearchOptions {
  std::uint16_t version = 3;
  std::uint16_t flags = 0;  // input kind (0x40 code points, 0x80 bytes); reverse 0x01
  // Accept value of each pattern (default: index + 1); the lowest-index pattern completed first wins.
  std::vector<std::uint16_t> results;
};

// Empty bytes when the patterns need more than 255 classes or 65534 states.
Bytes SearchDfa(const std::vector<Pattern>& patterns, const SearchOptions& options = {});

struct MapEntry {
  std::uint32_t first;
  std::uint32_t end;  // exclusive; 0 reaches the top of the symbol space
  std::uint16_t value;
};

// Transition entry helpers.
constexpr std::uint32_t On(std::uint8_t cls, std::uint16_t target) {
  return (std::uint32_t{target} << 16) | (std::uint32_t{cls} << 8);
}
constexpr std::uint32_t Default(std::uint16_t target) { return (std::uint32_t{target} << 16) | 0x04; }
constexpr std::uint32_t Accept(std::uint16_t result) { return (std::uint32_t{result} << 16) | 0x02; }
constexpr std::uint32_t Last(std::uint32_t entry) { return entry | 0x01; }
constexpr std::uint32_t Program(std::uint32_t entry, std::uint16_t program) {
  return (entry & 0xFFFF) | 0x08 | (std::uint32_t{program} << 16);
}

struct RawDfa {
  std::uint16_t version = 3;
  std::uint16_t flags = 0;
  std::uint8_t captureCount = 0;
  std::uint8_t captureRows = 0;
  std::vector<MapEntry> map;  // in implicit-tree order
  Bytes classBytes;
  std::vector<std::uint32_t> stateIndex;  // written when flag 0x0004 is set
  std::vector<std::uint32_t> transitions;
  Bytes programs;  // 3-byte instructions; empty: no table (offset 0)

  Bytes Serialize() const;
};

// Sorted, disjoint ranges into the implicit binary-tree order the engine searches.
std::vector<MapEntry> TreeOrder(std::vector<MapEntry> sorted);

// `gates` of the members run first (flag 0x0010 when gates >= 0).
Bytes Container(std::uint16_t version, std::uint16_t flags, const std::vector<Bytes>& members, int gates = -1);

// Channel blobs.
Bytes StringDfaTable(const std::vector<std::pair<std::uint32_t, Bytes>>& entries);
struct MatchResult {
  std::uint32_t a;
  std::uint16_t b;
  std::uint32_t c;
  std::uint16_t d;
};
struct MultimatchEntry {
  std::vector<MatchResult> results;
  Bytes dfa;
  int dfaOfEntry = -1;  // when set, the entry names the DFA of that earlier entry and `dfa` is unused
};
Bytes MultimatchTable(const std::vector<MultimatchEntry>& entries);
// A pattern record: its id and its tags, written as tag values (count, reference to 12-byte items of
// type 3 and length 8, each referring to its u64). `itemType` other than 3 writes items a tag set
// refuses.
struct PatternRecord {
  std::uint32_t id;
  std::vector<std::uint64_t> tags;
  std::uint16_t itemType = 3;
};
// `announced` overrides the record count written (to announce more records than the blob holds).
Bytes PatternTable(const std::vector<PatternRecord>& records, std::int64_t announced = -1);
struct SubstitutionEntry {
  Bytes dfa;
  std::uint8_t captures;
  Bytes replacement;  // at least 10 bytes
};
Bytes SubstitutionTable(const std::vector<SubstitutionEntry>& entries);

// Builds a channel blob of `type`: the 28-byte header, then `body` placed at byte 28; each reference
// (offset inside the blob -> target offset) becomes a relocation chain entry, the root reference at 20.
Bytes ChannelBlob(std::uint16_t type, Bytes body, std::vector<std::pair<std::uint32_t, std::uint32_t>> references);

}  // namespace DfaTest
