#include "Tests/Support/Dfa/DfaAssembler.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <map>
#include <set>

namespace DfaTest {

namespace {

template <typename T>
void Put(Bytes& out, T value) {
  const auto at = out.size();
  out.resize(at + sizeof value);
  std::memcpy(out.data() + at, &value, sizeof value);
}

template <typename T>
void PutAt(Bytes& out, std::size_t at, T value) {
  std::memcpy(out.data() + at, &value, sizeof value);
}

std::uint32_t SymbolTop(std::uint16_t flags) {
  if ((flags & 0xC0) == 0x40) return 0x110000;
  if ((flags & 0xC0) == 0x80) return 0x100;
  return 0x10000;
}

void TreeFill(const std::vector<MapEntry>& sorted, std::vector<MapEntry>& tree, std::size_t k, std::size_t& next) {
  if (k >= sorted.size()) return;
  TreeFill(sorted, tree, 2 * k + 1, next);
  tree[k] = sorted[next++];
  TreeFill(sorted, tree, 2 * k + 2, next);
}

}  // namespace

bool SymbolSet::Contains(std::uint32_t s) const {
  for (const auto& [lo, hi] : ranges) {
    if (s >= lo && s <= hi) return true;
  }
  return false;
}

Pattern Literal(std::u32string_view text) {
  Pattern p;
  for (const char32_t c : text) p.push_back(SymbolSet{{{c, c}}});
  return p;
}

Pattern LiteralUtf8(std::string_view text) {
  std::u32string points;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    const int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    std::uint32_t value = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 1; k <= extra && i + k < text.size(); ++k)
      value = (value << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
    points.push_back(value);
    i += 1 + extra;
  }
  return Literal(points);
}

Pattern LiteralBytes(std::string_view bytes) {
  Pattern p;
  for (const char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    p.push_back(SymbolSet{{{b, b}}});
  }
  return p;
}

std::vector<MapEntry> TreeOrder(std::vector<MapEntry> sorted) {
  std::vector<MapEntry> tree(sorted.size());
  std::size_t next = 0;
  TreeFill(sorted, tree, 0, next);
  return tree;
}

Bytes RawDfa::Serialize() const {
  const bool v2 = version == 2;
  const std::size_t headerSize = v2 ? 24 : 28;
  const std::size_t entrySize = (flags & 0xC0) == 0x40 ? 10 : 6;
  const bool withIndex = !v2 && (flags & 0x0004) != 0;
  Bytes out(headerSize, 0);
  const auto mapAt = static_cast<std::uint32_t>(out.size());
  for (const MapEntry& e : map) {
    if (entrySize == 10) {
      Put<std::uint32_t>(out, e.first);
      Put<std::uint32_t>(out, e.end);
    } else {
      Put<std::uint16_t>(out, static_cast<std::uint16_t>(e.first));
      Put<std::uint16_t>(out, static_cast<std::uint16_t>(e.end));
    }
    Put<std::uint16_t>(out, e.value);
  }
  const auto bytesAt = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), classBytes.begin(), classBytes.end());
  const auto indexAt = static_cast<std::uint32_t>(out.size());
  if (withIndex) {
    for (const std::uint32_t i : stateIndex) Put<std::uint32_t>(out, i);
  }
  const auto transitionsAt = static_cast<std::uint32_t>(out.size());
  for (const std::uint32_t t : transitions) Put<std::uint32_t>(out, t);
  const auto programsAt = programs.empty() ? 0u : static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), programs.begin(), programs.end());

  PutAt<std::uint16_t>(out, 0, version);
  PutAt<std::uint16_t>(out, 2, flags);
  PutAt<std::uint16_t>(out, 4, static_cast<std::uint16_t>(map.size()));
  out[6] = captureCount;
  out[7] = captureRows;
  PutAt<std::uint32_t>(out, 8, mapAt);
  PutAt<std::uint32_t>(out, 12, bytesAt);
  if (v2) {
    PutAt<std::uint32_t>(out, 16, transitionsAt);
    PutAt<std::uint32_t>(out, 20, programsAt);
  } else {
    PutAt<std::uint32_t>(out, 16, withIndex ? indexAt : 0);
    PutAt<std::uint32_t>(out, 20, transitionsAt);
    PutAt<std::uint32_t>(out, 24, programsAt);
  }
  return out;
}

Bytes SearchDfa(const std::vector<Pattern>& patterns, const SearchOptions& options) {
  const std::uint32_t top = SymbolTop(options.flags);
  // Every symbol set, numbered by position: pattern p's i-th set is number offsets[p] + i.
  std::vector<const SymbolSet*> sets;
  std::vector<std::size_t> offsets, patternOf;
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    offsets.push_back(sets.size());
    for (const SymbolSet& s : patterns[p]) {
      sets.push_back(&s);
      patternOf.push_back(p);
    }
  }
  // The partition of the symbol space into intervals on which every set agrees.
  std::set<std::uint32_t> cuts{0, top};
  for (const SymbolSet* s : sets) {
    for (const auto& [lo, hi] : s->ranges) {
      cuts.insert(std::min(lo, top));
      cuts.insert(std::min(hi + 1, top));
    }
  }
  const std::vector<std::uint32_t> bounds(cuts.begin(), cuts.end());
  // Classes: intervals with the same member sets share one; the interval of U+0000 is class 0, so the
  // delimiter never reads as class 1.
  std::map<std::vector<std::size_t>, std::uint32_t> classBySignature;
  std::vector<std::vector<std::size_t>> membersOfClass;
  std::vector<MapEntry> sorted;
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    std::vector<std::size_t> signature;
    for (std::size_t g = 0; g < sets.size(); ++g) {
      if (sets[g]->Contains(bounds[k])) signature.push_back(g);
    }
    auto [it, inserted] = classBySignature.emplace(signature, static_cast<std::uint32_t>(membersOfClass.size()));
    if (inserted) membersOfClass.push_back(signature);
    const std::uint32_t end = bounds[k + 1] == top && top == 0x10000 ? 0 : bounds[k + 1];
    sorted.push_back(MapEntry{bounds[k], end, static_cast<std::uint16_t>(0xFF00 | it->second)});
  }
  const std::size_t classes = membersOfClass.size();
  if (classes > 256) return {};
  std::vector<std::bitset<256>> inSet(sets.size());
  for (std::size_t c = 0; c < classes; ++c) {
    for (const std::size_t g : membersOfClass[c]) inSet[g].set(c);
  }

  using StateSet = std::vector<std::size_t>;
  StateSet start;
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    if (!patterns[p].empty()) start.push_back(offsets[p]);
  }
  std::map<StateSet, std::uint16_t> ids{{start, 0}};
  std::vector<StateSet> states{start};
  std::map<std::uint16_t, std::uint16_t> acceptingByResult;  // result -> state
  std::vector<std::int32_t> acceptResult{-1};                // per state; -1 for a searching state
  std::vector<std::vector<std::uint16_t>> targets;
  const auto resultOf = [&](std::size_t p) {
    return p < options.results.size() ? options.results[p] : static_cast<std::uint16_t>(p + 1);
  };
  for (std::size_t s = 0; s < states.size(); ++s) {
    targets.emplace_back(classes, 0);
    if (acceptResult[s] >= 0) continue;
    for (std::size_t c = 0; c < classes; ++c) {
      StateSet next = start;
      std::size_t completed = SIZE_MAX;
      for (const std::size_t g : states[s]) {
        if (!inSet[g][c]) continue;
        const std::size_t p = patternOf[g];
        if (g + 1 == offsets[p] + patterns[p].size()) {
          completed = std::min(completed, p);
        } else {
          next.push_back(g + 1);
        }
      }
      std::uint16_t target;
      if (completed != SIZE_MAX) {
        const std::uint16_t result = resultOf(completed);
        auto found = acceptingByResult.find(result);
        if (found == acceptingByResult.end()) {
          if (states.size() >= 0xFFFE) return {};
          found = acceptingByResult.emplace(result, static_cast<std::uint16_t>(states.size())).first;
          states.emplace_back();
          acceptResult.push_back(result);
        }
        target = found->second;
      } else {
        std::sort(next.begin(), next.end());
        next.erase(std::unique(next.begin(), next.end()), next.end());
        auto found = ids.find(next);
        if (found == ids.end()) {
          if (states.size() >= 0xFFFE) return {};
          found = ids.emplace(next, static_cast<std::uint16_t>(states.size())).first;
          states.push_back(next);
          acceptResult.push_back(-1);
        }
        target = found->second;
      }
      targets[s][c] = target;
    }
  }

  RawDfa dfa;
  dfa.version = options.version;
  dfa.flags = options.flags & ~0x0004;
  dfa.map = TreeOrder(sorted);
  for (std::size_t s = 0; s < states.size(); ++s) {
    dfa.stateIndex.push_back(static_cast<std::uint32_t>(dfa.transitions.size()));
    if (acceptResult[s] >= 0) {
      dfa.transitions.push_back(Accept(static_cast<std::uint16_t>(acceptResult[s])));
      dfa.transitions.push_back(Last(Default(static_cast<std::uint16_t>(s))));
      continue;
    }
    std::map<std::uint16_t, std::size_t> frequency;
    for (const std::uint16_t t : targets[s]) ++frequency[t];
    const std::uint16_t common = std::max_element(frequency.begin(), frequency.end(), [](auto& a, auto& b) {
                                   return a.second < b.second;
                                 })->first;
    for (std::size_t c = 0; c < classes; ++c) {
      if (targets[s][c] != common) dfa.transitions.push_back(On(static_cast<std::uint8_t>(c), targets[s][c]));
    }
    dfa.transitions.push_back(Last(Default(common)));
  }
  // States of several entries are reached through the state index table, which version 2 lacks.
  if (dfa.version < 3) return {};
  dfa.flags |= 0x0004;
  return dfa.Serialize();
}

Bytes Container(std::uint16_t version, std::uint16_t flags, const std::vector<Bytes>& members, int gates) {
  Bytes out;
  Put<std::uint16_t>(out, version);
  Put<std::uint16_t>(out, static_cast<std::uint16_t>(flags | 0x0008 | (gates >= 0 ? 0x0010 : 0)));
  if (gates >= 0) {
    Put<std::uint32_t>(out, static_cast<std::uint32_t>(gates));
    Put<std::uint32_t>(out, static_cast<std::uint32_t>(members.size() - gates));
  } else {
    Put<std::uint32_t>(out, static_cast<std::uint32_t>(members.size()));
  }
  const std::size_t table = out.size();
  out.resize(out.size() + 4 * members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    PutAt<std::uint32_t>(out, table + 4 * i, static_cast<std::uint32_t>(out.size()));
    out.insert(out.end(), members[i].begin(), members[i].end());
  }
  return out;
}

Bytes ChannelBlob(std::uint16_t type, Bytes body, std::vector<std::pair<std::uint32_t, std::uint32_t>> references) {
  Bytes out(28, 0);
  PutAt<std::uint32_t>(out, 0, 0xAAAAAAAA);
  PutAt<std::uint16_t>(out, 4, 1);
  PutAt<std::uint16_t>(out, 10, type);
  out.insert(out.end(), body.begin(), body.end());
  std::sort(references.begin(), references.end());
  for (std::size_t i = 0; i < references.size(); ++i) {
    const auto [at, target] = references[i];
    const std::uint32_t next = i + 1 < references.size() ? references[i + 1].first - at : 0;
    PutAt<std::uint32_t>(out, at, target);
    PutAt<std::uint32_t>(out, at + 4, next);
  }
  return out;
}

Bytes StringDfaTable(const std::vector<std::pair<std::uint32_t, Bytes>>& entries) {
  // Root at 28: count, reference to the entries at 40; entries of 12 bytes; then the DFAs.
  Bytes body(12 + 12 * entries.size(), 0);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> refs{{20, 28}, {32, 40}};
  PutAt<std::uint32_t>(body, 0, static_cast<std::uint32_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    PutAt<std::uint32_t>(body, 12 + 12 * i, entries[i].first);
    refs.emplace_back(static_cast<std::uint32_t>(28 + 16 + 12 * i), static_cast<std::uint32_t>(28 + body.size()));
    body.insert(body.end(), entries[i].second.begin(), entries[i].second.end());
  }
  return ChannelBlob(5, std::move(body), refs);
}

Bytes MultimatchTable(const std::vector<MultimatchEntry>& entries) {
  // Root at 28: count, then 24-byte entries from 32; then each entry's result table and DFA.
  Bytes body(4 + 24 * entries.size(), 0);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> refs{{20, 28}};
  std::vector<std::uint32_t> dfaAt;
  PutAt<std::uint32_t>(body, 0, static_cast<std::uint32_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t entry = 4 + 24 * i;
    PutAt<std::uint32_t>(body, entry, static_cast<std::uint32_t>(entries[i].results.size()));
    refs.emplace_back(static_cast<std::uint32_t>(28 + entry + 4), static_cast<std::uint32_t>(28 + body.size()));
    for (const MatchResult& r : entries[i].results) {
      Put(body, r.a);
      Put(body, r.b);
      Put(body, r.c);
      Put(body, r.d);
    }
    if (entries[i].dfaOfEntry >= 0) {
      dfaAt.push_back(dfaAt.at(static_cast<std::size_t>(entries[i].dfaOfEntry)));
    } else {
      dfaAt.push_back(static_cast<std::uint32_t>(28 + body.size()));
      body.insert(body.end(), entries[i].dfa.begin(), entries[i].dfa.end());
    }
    refs.emplace_back(static_cast<std::uint32_t>(28 + entry + 16), dfaAt.back());
  }
  return ChannelBlob(10, std::move(body), refs);
}

Bytes PatternTable(const std::vector<PatternRecord>& records, std::int64_t announced) {
  // Root at 28: count and a reference to the 18-byte records at 40; then each record's tag items and
  // their values.
  Bytes body(12, 0);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> refs{{20, 28}, {32, 40}};
  PutAt<std::uint32_t>(body, 0, static_cast<std::uint32_t>(announced >= 0 ? announced : records.size()));
  for (const PatternRecord& r : records) {
    Put(body, r.id);
    Put<std::uint32_t>(body, 0);
    Put<std::uint16_t>(body, static_cast<std::uint16_t>(r.tags.size()));
    Put<std::uint64_t>(body, 0);  // reference to the items, below
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].tags.empty()) continue;
    const auto items = static_cast<std::uint32_t>(28 + body.size());
    refs.emplace_back(static_cast<std::uint32_t>(40 + 18 * i + 10), items);
    body.resize(body.size() + 12 * records[i].tags.size(), 0);
    for (std::size_t k = 0; k < records[i].tags.size(); ++k) {
      const std::size_t item = items - 28 + 12 * k;
      PutAt<std::uint16_t>(body, item, records[i].itemType);
      PutAt<std::uint16_t>(body, item + 2, 8);
      refs.emplace_back(static_cast<std::uint32_t>(28 + item + 4), static_cast<std::uint32_t>(28 + body.size()));
      Put<std::uint64_t>(body, records[i].tags[k]);
    }
  }
  return ChannelBlob(4, std::move(body), refs);
}

Bytes SubstitutionTable(const std::vector<SubstitutionEntry>& entries) {
  Bytes body(4 + 24 * entries.size(), 0);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> refs{{20, 28}};
  std::vector<std::uint32_t> dfaAt;
  PutAt<std::uint32_t>(body, 0, static_cast<std::uint32_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t entry = 4 + 24 * i;
    body[entry + 12] = entries[i].captures;
    refs.emplace_back(static_cast<std::uint32_t>(28 + entry + 4), static_cast<std::uint32_t>(28 + body.size()));
    body.insert(body.end(), entries[i].dfa.begin(), entries[i].dfa.end());
    refs.emplace_back(static_cast<std::uint32_t>(28 + entry + 16), static_cast<std::uint32_t>(28 + body.size()));
    body.insert(body.end(), entries[i].replacement.begin(), entries[i].replacement.end());
  }
  return ChannelBlob(12, std::move(body), refs);
}

}  // namespace DfaTest
