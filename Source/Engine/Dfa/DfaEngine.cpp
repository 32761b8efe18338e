#include "Source/Engine/Dfa/DfaEngine.h"

#include <algorithm>
#include <cstddef>

#include "Source/Engine/Dfa/DfaStatus.h"
#include "Source/Engine/Dfa/Utf8Decode.h"

namespace Dfa {

namespace {

constexpr std::size_t kMaxStrings = 255;

// One input string: its bytes and its length in the source's unit.
struct Segment {
  const std::uint8_t* data;
  std::size_t length;
};

// The automaton as a run reads it; every table is bounded by the end of the blob.
struct View {
  std::uint16_t flags = 0;
  std::uint16_t mapCount = 0;
  std::uint8_t captures = 0;
  std::uint8_t rows = 0;
  bool codePointMap = false;
  bool delimiterIsClass1 = false;  // flag 0x0020, or U+0000 maps to class 1
  const std::uint8_t* map = nullptr;
  const std::uint8_t* classBytes = nullptr;
  std::size_t classBytesLength = 0;
  const std::uint8_t* stateIndex = nullptr;  // null: the state number is the index
  std::size_t stateIndexCount = 0;
  const std::uint8_t* transitions = nullptr;
  std::size_t transitionCount = 0;
  const std::uint8_t* programs = nullptr;  // null: no capture program table
  std::size_t programLength = 0;
};

struct RunState {
  std::uint64_t state = 0;
  _DFA_CAPTURE captures[kMaxCaptureRecords];
};

bool OffsetOverflows(const std::uint8_t* base, std::uint32_t offset) {
  return offset > UINTPTR_MAX - reinterpret_cast<std::uintptr_t>(base);
}

// The bytes of the blob from `offset` on (0 when the offset lies beyond it).
std::size_t Remaining(const DfaImage& dfa, std::uint32_t offset) {
  return offset >= dfa.Span() ? 0 : dfa.Span() - offset;
}

std::uint32_t ClassOf(const View& v, std::uint32_t symbol, bool bytes) {
  std::size_t k = 0;
  const std::size_t stride = v.codePointMap ? kMapEntry2Size : kMapEntrySize;
  while (k < v.mapCount) {
    const std::uint8_t* e = v.map + k * stride;
    std::uint32_t first, end;
    std::uint16_t value;
    if (v.codePointMap) {
      first = Load<std::uint32_t>(e);
      end = Load<std::uint32_t>(e + 4);
      value = Load<std::uint16_t>(e + 8);
    } else {
      first = Load<std::uint16_t>(e);
      end = Load<std::uint16_t>(e + 2);
      value = Load<std::uint16_t>(e + 4);
    }
    if (symbol < first) {
      k = 2 * k + 1;
    } else if (end != 0 && symbol >= end) {
      k = 2 * k + 2;
    } else {
      if ((value & 0xFF00) == kMapDirectClass) return value & 0xFF;
      const std::size_t index = std::size_t{value} + (symbol - first);
      return index < v.classBytesLength ? v.classBytes[index] : 0;
    }
  }
  if (bytes) return symbol & 0xFF;
  return symbol < 256 ? symbol : 0;
}

bool EntryAt(const View& v, std::uint64_t index, std::uint32_t* entry) {
  if (index >= v.transitionCount) return false;
  *entry = Load<std::uint32_t>(v.transitions + 4 * index);
  return true;
}

bool IndexOfState(const View& v, std::uint64_t state, std::uint64_t* index) {
  if (v.stateIndex == nullptr) {
    *index = state;
    return true;
  }
  if (state >= v.stateIndexCount) return false;
  *index = Load<std::uint32_t>(v.stateIndex + 4 * state);
  return true;
}

bool FirstEntryOfState(const View& v, std::uint64_t state, std::uint64_t* index, std::uint32_t* entry) {
  return state != kDeadState && IndexOfState(v, state, index) && EntryAt(v, *index, entry);
}

// Runs capture program `program`; its value is the next state (or the match result). A program that
// leaves its table or names a capture the automaton does not keep yields the dead state.
std::uint64_t RunProgram(const View& v, RunState& rs, std::uint32_t program, std::uint32_t position,
                         std::uint8_t stringIndex) {
  std::uint64_t value = 0;
  for (std::uint64_t at = std::uint64_t{program} * kInstructionSize;; at += kInstructionSize) {
    if (v.programs == nullptr || at + kInstructionSize > v.programLength) return kDeadState;
    const std::uint8_t op = v.programs[at], a = v.programs[at + 1], b = v.programs[at + 2];
    switch (op) {
      case kOpCopyRow:
        if (a >= v.rows || b >= v.rows) return kDeadState;
        std::copy_n(rs.captures + a * v.captures, v.captures, rs.captures + b * v.captures);
        break;
      case kOpCaptureStart:
      case kOpCaptureEnd: {
        if (a >= v.rows || b == 0 || b > v.captures) return kDeadState;
        _DFA_CAPTURE& capture = rs.captures[a * v.captures + (b - 1)];
        if (op == kOpCaptureStart) {
          capture.StartString = stringIndex;
          capture.Start = position;
        } else {
          capture.EndString = stringIndex;
          capture.End = position;
        }
        break;
      }
      case kOpEnd:
        return value | a | (std::uint64_t{b} << 8);
      case kOpBits16:
      case kOpBits32:
      case kOpBits48: {
        const unsigned shift = op == kOpBits16 ? 16 : op == kOpBits32 ? 32 : 48;
        value = (value & ~(0xFFFFull << shift)) | (std::uint64_t(a + (b << 8)) << shift);
        break;
      }
      default:
        return kDeadState;
    }
  }
}

// One step on class `cls`. `stop` is set when the state loops on every further symbol of the current
// string (it accepts already, or leaves only on the delimiter's class 1).
void Step(const View& v, RunState& rs, std::uint32_t cls, bool delimiterStep, std::uint32_t position,
          std::uint8_t stringIndex, bool& stop) {
  stop = false;
  std::uint64_t index = 0;
  std::uint32_t first = 0;
  if (!FirstEntryOfState(v, rs.state, &index, &first)) {
    rs.state = kDeadState;
    return;
  }
  const bool delimiterClass1 = delimiterStep ? (v.flags & kFlagDelimiterIsClass1) != 0 : v.delimiterIsClass1;
  const bool absorbing =
      (first & kEntryProgram) == 0 &&
      ((first & kEntryAccept) != 0 || ((first & 0xFF) == 0 && EntryClass(first) == 1 && delimiterClass1));
  std::uint64_t i = index;
  std::uint32_t e = first;
  for (;;) {
    const bool match = delimiterStep ? (e & (kEntryAccept | kEntryDefault)) == 0 && EntryClass(e) == cls
                                     : (e & kEntryAccept) == 0 && ((e & kEntryDefault) != 0 || EntryClass(e) == cls);
    if (match) break;
    if ((e & kEntryLast) != 0 || !EntryAt(v, ++i, &e)) {
      rs.state = kDeadState;
      return;
    }
  }
  std::uint64_t next;
  if ((e & kEntryProgram) == 0) {
    next = EntryTarget(e) == kTargetDead ? kDeadState : EntryTarget(e);
  } else {
    next = RunProgram(v, rs, EntryTarget(e), position, stringIndex);
  }
  stop = i == index + 1 && (e & (kEntryDefault | kEntryProgram)) == kEntryDefault && next == rs.state && absorbing;
  rs.state = next;
}

enum class FastPath { None, Accepting, JumpOnClass1 };

// A state whose first entry accepts, or moves on class 1 (the delimiter's class), and whose second entry
// loops back on any symbol: the current string cannot change the outcome.
FastPath CheckFastPath(const View& v, std::uint64_t state, std::uint64_t* target) {
  std::uint64_t index = 0;
  std::uint32_t e = 0, f = 0;
  if (!FirstEntryOfState(v, state, &index, &e) || (e & kEntryLast) != 0 || !EntryAt(v, index + 1, &f)) {
    return FastPath::None;
  }
  if ((f & (kEntryDefault | kEntryProgram)) != kEntryDefault || EntryTarget(f) != state || (e & kEntryProgram) != 0) {
    return FastPath::None;
  }
  if ((e & kEntryAccept) != 0) return FastPath::Accepting;
  if ((e & 0xFF) == 0 && EntryClass(e) == 1 && v.delimiterIsClass1) {
    *target = EntryTarget(e) == kTargetDead ? kDeadState : EntryTarget(e);
    return FastPath::JumpOnClass1;
  }
  return FastPath::None;
}

std::uint16_t InputKind(std::uint16_t flags) { return flags & kInputKindMask; }

// Fills the view from a single header: version (0xE0000002), offsets (0xC0000095); then the capture
// limits are the caller's (they come after `matched` is cleared).
NTSTATUS MakeView(const DfaImage& dfa, bool bytes, View* v) {
  if (!dfa.Valid() || dfa.Span() < kHeaderV2Size) return kStatusMalformedBlob;
  const std::uint8_t* h = dfa.header;
  const std::uint16_t version = Load<std::uint16_t>(h + kHeaderVersion);
  if (version < 2 || version > 5) return kStatusBadHeader;
  const bool v2 = version == 2;
  if (!v2 && dfa.Span() < kHeaderSize) return kStatusMalformedBlob;
  v->flags = Load<std::uint16_t>(h + kHeaderFlags);
  v->mapCount = Load<std::uint16_t>(h + kHeaderMapCount);
  v->captures = h[kHeaderCaptureCount];
  v->rows = h[kHeaderCaptureRows];
  const std::uint32_t mapOffset = Load<std::uint32_t>(h + kHeaderClassMap);
  const std::uint32_t bytesOffset = Load<std::uint32_t>(h + kHeaderClassBytes);
  const std::uint32_t transitionsOffset = Load<std::uint32_t>(h + (v2 ? kHeaderV2Transitions : kHeaderTransitions));
  const std::uint32_t programsOffset = Load<std::uint32_t>(h + (v2 ? kHeaderV2Programs : kHeaderPrograms));
  const bool hasStateIndex = !v2 && (v->flags & kFlagStateIndex) != 0;
  const std::uint32_t stateIndexOffset = hasStateIndex ? Load<std::uint32_t>(h + kHeaderStateIndex) : 0;
  for (const std::uint32_t offset : {mapOffset, bytesOffset, transitionsOffset, programsOffset, stateIndexOffset}) {
    if (OffsetOverflows(h, offset)) return kStatusOffsetOverflow;
  }
  v->codePointMap = InputKind(v->flags) == kFlagCodePoints;
  const std::size_t stride = v->codePointMap ? kMapEntry2Size : kMapEntrySize;
  v->map = h + mapOffset;
  v->mapCount = static_cast<std::uint16_t>(std::min<std::size_t>(v->mapCount, Remaining(dfa, mapOffset) / stride));
  v->classBytes = h + bytesOffset;
  v->classBytesLength = Remaining(dfa, bytesOffset);
  v->transitions = h + transitionsOffset;
  v->transitionCount = Remaining(dfa, transitionsOffset) / 4;
  if (hasStateIndex) {
    v->stateIndex = h + stateIndexOffset;
    v->stateIndexCount = Remaining(dfa, stateIndexOffset) / 4;
  }
  if (programsOffset != 0) {
    v->programs = h + programsOffset;
    v->programLength = Remaining(dfa, programsOffset);
  }
  v->delimiterIsClass1 = (v->flags & kFlagDelimiterIsClass1) != 0 || ClassOf(*v, 0, bytes) == 1;
  return STATUS_SUCCESS;
}

// Symbol sources. Positions are in the source's unit, from the start of the string being read.
struct Utf16Units {
  static constexpr bool kBytes = false;
  static std::uint32_t Forward(const Segment& s, std::size_t& pos) { return Load<std::uint16_t>(s.data + 2 * pos++); }
  static std::uint32_t Backward(const Segment& s, std::size_t& pos) { return Load<std::uint16_t>(s.data + 2 * --pos); }
};

struct Utf16CodePoints {
  static constexpr bool kBytes = false;
  static bool High(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
  static bool Low(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
  static std::uint32_t Pair(std::uint32_t high, std::uint32_t low) {
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
  }
  static std::uint32_t Forward(const Segment& s, std::size_t& pos) {
    const std::uint32_t u = Load<std::uint16_t>(s.data + 2 * pos++);
    if (High(u) && pos < s.length) {
      const std::uint32_t low = Load<std::uint16_t>(s.data + 2 * pos);
      if (Low(low)) {
        ++pos;
        return Pair(u, low);
      }
    }
    return u;
  }
  static std::uint32_t Backward(const Segment& s, std::size_t& pos) {
    const std::uint32_t u = Load<std::uint16_t>(s.data + 2 * --pos);
    if (Low(u) && pos > 0) {
      const std::uint32_t high = Load<std::uint16_t>(s.data + 2 * (pos - 1));
      if (High(high)) {
        --pos;
        return Pair(high, u);
      }
    }
    return u;
  }
};

struct Utf8CodePoints {
  static constexpr bool kBytes = false;
  static std::uint32_t Forward(const Segment& s, std::size_t& pos) {
    return NextUnicodeFromUtf8(pos, s.data, s.length, false);
  }
  static std::uint32_t Backward(const Segment& s, std::size_t& pos) {
    return NextUnicodeFromUtf8(pos, s.data, s.length, true);
  }
};

struct Utf8Units {
  static constexpr bool kBytes = false;
  static std::uint32_t Forward(const Segment& s, std::size_t& pos) {
    return NextUtf16FromUtf8(pos, s.data, s.length, false);
  }
  static std::uint32_t Backward(const Segment& s, std::size_t& pos) {
    return NextUtf16FromUtf8(pos, s.data, s.length, true);
  }
};

struct Bytes {
  static constexpr bool kBytes = true;
  static std::uint32_t Forward(const Segment& s, std::size_t& pos) { return s.data[pos++]; }
  static std::uint32_t Backward(const Segment& s, std::size_t& pos) { return s.data[--pos]; }
};

void ClearCaptures(_DFA_CAPTURE* captures, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) captures[i] = _DFA_CAPTURE{0, 0, 0, kUnsetPosition, kUnsetPosition};
}

// Reads one string through the step table; false when the state died (rs.state is then dead).
template <typename Source>
bool ReadWithAccel(const View& v, const DfaAccel& a, const Segment& segment, bool reverse, RunState& rs) {
  // Cells hold the target row's first cell, so a step is one load.
  std::uint32_t at = a.rowOfState[rs.state] * a.columns;
  const std::uint32_t* cells = a.cells.data();
  const auto column = [&](std::uint32_t symbol) -> std::uint32_t {
    return symbol < 256 ? a.lowColumn[symbol] : a.columnOfClass[ClassOf(v, symbol, Source::kBytes)];
  };
  if (!reverse) {
    for (std::size_t pos = 0; pos < segment.length;) {
      const std::uint32_t cell = cells[at + column(Source::Forward(segment, pos))];
      if ((cell & DfaAccel::kDead) != 0) {
        rs.state = kDeadState;
        return false;
      }
      at = cell & DfaAccel::kRowMask;
      if ((cell & DfaAccel::kStop) != 0) break;
    }
  } else {
    for (std::size_t pos = segment.length; pos > 0;) {
      const std::uint32_t cell = cells[at + column(Source::Backward(segment, pos))];
      if ((cell & DfaAccel::kDead) != 0) {
        rs.state = kDeadState;
        return false;
      }
      at = cell & DfaAccel::kRowMask;
      if ((cell & DfaAccel::kStop) != 0) break;
    }
  }
  rs.state = a.stateOfRow[at / a.columns];
  return true;
}

template <typename Source>
NTSTATUS RunSingleDfa(const DfaImage& dfa, const Segment* segments, std::size_t count, bool* matched,
                      std::uint64_t* result, _DFA_CAPTURE* captures, std::uint32_t captureCount) {
  View v;
  const NTSTATUS status = MakeView(dfa, Source::kBytes, &v);
  if (!NT_SUCCESS(status)) return status;
  *matched = false;
  if (result != nullptr) *result = 0;
  if (v.captures > kMaxCaptures || std::uint32_t{v.rows} * v.captures > kMaxCaptureRecords) return kStatusUnsupported;

  const DfaAccel* accel = dfa.accel != nullptr && dfa.accel->header == dfa.header ? dfa.accel : nullptr;
  RunState rs;
  ClearCaptures(rs.captures, std::uint32_t{v.rows} * v.captures);
  const bool reverse = (v.flags & kFlagReverse) != 0;
  const std::size_t last = count - 1;
  if (v.rows > 0 && (v.flags & kFlagStartProgram) != 0 && v.programs != nullptr) {
    (void)RunProgram(v, rs, 0, reverse ? static_cast<std::uint32_t>(segments[last].length) : 0,
                     static_cast<std::uint8_t>(reverse ? last : 0));
  }
  rs.state = 0;

  bool skipDelimiter = false;
  bool stop = false;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t si = reverse ? last - k : k;
    const Segment& segment = segments[si];
    const auto stringIndex = static_cast<std::uint8_t>(si);
    stop = false;
    if (k > 0 && !skipDelimiter) {
      const auto position = static_cast<std::uint32_t>(reverse ? segment.length : 0);
      if ((v.flags & kFlagDelimiterIsClass1) != 0) {
        Step(v, rs, 1, true, position, stringIndex, stop);
      } else {
        Step(v, rs, ClassOf(v, 0, Source::kBytes), false, position, stringIndex, stop);
      }
      if (rs.state == kDeadState) return STATUS_SUCCESS;
    }
    skipDelimiter = false;
    std::uint64_t target = 0;
    const FastPath fast = CheckFastPath(v, rs.state, &target);
    if (fast == FastPath::Accepting) continue;
    if (fast == FastPath::JumpOnClass1) {
      rs.state = target;
      if (rs.state == kDeadState) return STATUS_SUCCESS;
      skipDelimiter = true;
      continue;
    }
    if (stop) continue;
    if (accel != nullptr && rs.state < accel->rowOfState.size() && accel->rowOfState[rs.state] != DfaAccel::kNoRow) {
      if (!ReadWithAccel<Source>(v, *accel, segment, reverse, rs)) return STATUS_SUCCESS;
      continue;
    }
    if (!reverse) {
      for (std::size_t pos = 0; pos < segment.length;) {
        const std::uint32_t symbol = Source::Forward(segment, pos);
        Step(v, rs, ClassOf(v, symbol, Source::kBytes), false, static_cast<std::uint32_t>(pos), stringIndex, stop);
        if (rs.state == kDeadState) return STATUS_SUCCESS;
        if (stop) break;
      }
    } else {
      for (std::size_t pos = segment.length; pos > 0;) {
        const std::uint32_t symbol = Source::Backward(segment, pos);
        Step(v, rs, ClassOf(v, symbol, Source::kBytes), false, static_cast<std::uint32_t>(pos), stringIndex, stop);
        if (rs.state == kDeadState) return STATUS_SUCCESS;
        if (stop) break;
      }
    }
  }

  // Accept test.
  if (captures != nullptr) ClearCaptures(captures, captureCount);
  if (result != nullptr) *result = kDeadState;
  std::uint64_t index = 0;
  std::uint32_t first = 0;
  if (!FirstEntryOfState(v, rs.state, &index, &first) || (first & kEntryAccept) == 0) return STATUS_SUCCESS;
  std::uint64_t value;
  if ((first & kEntryProgram) == 0) {
    value = EntryTarget(first);
  } else if (v.programs == nullptr) {
    value = rs.state;
  } else {
    const auto position = static_cast<std::uint32_t>(reverse ? 0 : segments[last].length + 1);
    value = RunProgram(v, rs, EntryTarget(first), position, static_cast<std::uint8_t>(reverse ? 0 : last));
  }
  if (result != nullptr) *result = value;
  if (captures != nullptr && v.rows > 0)
    std::copy_n(rs.captures, std::min<std::uint32_t>(captureCount, v.captures), captures);
  *matched = true;
  return STATUS_SUCCESS;
}

bool KindAccepted(std::uint16_t flags, std::uint16_t first, std::uint16_t second) {
  const std::uint16_t kind = InputKind(flags);
  return kind == first || kind == second;
}

// Runs one sub-automaton of a container with the symbol source its own flags name.
template <typename Pick>
NTSTATUS RunMember(const DfaImage& container, std::uint32_t offset, const Segment* segments, std::size_t count,
                   bool* matched, std::uint64_t* result, _DFA_CAPTURE* captures, std::uint32_t captureCount) {
  if (OffsetOverflows(container.header, offset)) return kStatusOffsetOverflow;
  if (offset >= container.Span()) return kStatusMalformedBlob;
  return Pick::RunSingle(DfaImage{container.header + offset, container.end}, segments, count, matched, result, captures,
                         captureCount);
}

template <typename Pick>
NTSTATUS RunMultiDfa(const DfaImage& dfa, const Segment* segments, std::size_t count, bool* matched,
                     std::uint64_t* result, _DFA_CAPTURE* captures, std::uint32_t captureCount) {
  const std::uint8_t* h = dfa.header;
  const std::uint16_t version = Load<std::uint16_t>(h + kHeaderVersion);
  const std::uint16_t flags = Load<std::uint16_t>(h + kHeaderFlags);
  const bool gated = (flags & kFlagGates) != 0;
  if (version < 3 || version > 5 || (flags & kFlagContainer) == 0) return kStatusUnsupported;
  if (gated && version < 4) return kStatusUnsupported;
  *matched = false;
  if (result != nullptr) *result = 0;

  std::uint64_t gates = 0, mains = 0;
  std::size_t offsetsAt = 0;
  if (gated) {
    if (dfa.Span() < kContainerGateOffsets) return kStatusMalformedBlob;
    gates = Load<std::uint32_t>(h + kContainerCount);
    mains = Load<std::uint32_t>(h + kContainerMainCount);
    offsetsAt = kContainerGateOffsets;
  } else {
    if (dfa.Span() < kContainerOffsets) return kStatusMalformedBlob;
    mains = Load<std::uint32_t>(h + kContainerCount);
    offsetsAt = kContainerOffsets;
    if (mains == 0) return kStatusMalformedBlob;
  }
  if ((gates + mains) > (dfa.Span() - offsetsAt) / 4) return kStatusMalformedBlob;
  const auto offsetAt = [&](std::uint64_t i) { return Load<std::uint32_t>(h + offsetsAt + 4 * i); };

  if (gated) {
    bool opened = false;
    for (std::uint64_t g = 0; g < gates && !opened; ++g) {
      const NTSTATUS status = RunMember<Pick>(dfa, offsetAt(g), segments, count, &opened, nullptr, nullptr, 0);
      if (!NT_SUCCESS(status)) return status;
    }
    if (!opened) return STATUS_SUCCESS;
  }
  const bool orResults = (flags & kFlagOrResults) != 0 && result != nullptr;
  for (std::uint64_t m = 0; m < mains; ++m) {
    bool hit = false;
    std::uint64_t value = 0;
    const NTSTATUS status =
        RunMember<Pick>(dfa, offsetAt(gates + m), segments, count, &hit, &value, captures, captureCount);
    if (!NT_SUCCESS(status)) return status;
    if (!hit) continue;
    *matched = true;
    if (!orResults) {
      if (result != nullptr) *result = value;
      return STATUS_SUCCESS;
    }
    *result |= value;
  }
  return STATUS_SUCCESS;
}

// Picks the symbol source from an automaton's input kind; a kind the input cannot give is 0xE0000003.
template <typename Units, typename CodePoints, std::uint16_t kKindUnits, std::uint16_t kKindCodePoints>
struct Pick {
  static NTSTATUS Run(const DfaImage& dfa, const Segment* segments, std::size_t count, bool* matched,
                      std::uint64_t* result, _DFA_CAPTURE* captures, std::uint32_t captureCount) {
    if (!dfa.Valid() || dfa.Span() < 4) return kStatusMalformedBlob;
    const std::uint16_t version = Load<std::uint16_t>(dfa.header + kHeaderVersion);
    const std::uint16_t flags = Load<std::uint16_t>(dfa.header + kHeaderFlags);
    if (!KindAccepted(flags, kKindUnits, kKindCodePoints)) return kStatusUnsupported;
    if (version > 2 && (flags & kFlagContainer) != 0) {
      return RunMultiDfa<Pick>(dfa, segments, count, matched, result, captures, captureCount);
    }
    return RunSingle(dfa, segments, count, matched, result, captures, captureCount);
  }

  // A member of a container is a single automaton: a nested container is a malformed header.
  static NTSTATUS RunSingle(const DfaImage& dfa, const Segment* segments, std::size_t count, bool* matched,
                            std::uint64_t* result, _DFA_CAPTURE* captures, std::uint32_t captureCount) {
    if (!dfa.Valid() || dfa.Span() < 4) return kStatusMalformedBlob;
    const std::uint16_t flags = Load<std::uint16_t>(dfa.header + kHeaderFlags);
    if (!KindAccepted(flags, kKindUnits, kKindCodePoints)) return kStatusUnsupported;
    if ((flags & kFlagContainer) != 0 && Load<std::uint16_t>(dfa.header + kHeaderVersion) > 2) return kStatusBadHeader;
    if (InputKind(flags) == kKindCodePoints) {
      return RunSingleDfa<CodePoints>(dfa, segments, count, matched, result, captures, captureCount);
    }
    return RunSingleDfa<Units>(dfa, segments, count, matched, result, captures, captureCount);
  }
};

using PickUtf16 = Pick<Utf16Units, Utf16CodePoints, 0, kFlagCodePoints>;
using PickUtf8 = Pick<Utf8Units, Utf8CodePoints, 0, kFlagCodePoints>;
using PickBytes = Pick<Bytes, Bytes, kFlagBytes, kFlagBytes>;

// Builds the segments of a list; a null entry is an empty string, a null buffer with a length is refused.
template <typename T, typename LengthOf, typename DataOf>
NTSTATUS MakeSegments(const T* const* items, std::size_t count, Segment* segments, LengthOf lengthOf, DataOf dataOf) {
  if (items == nullptr || count == 0 || count > kMaxStrings) return kStatusInvalidParameter;
  for (std::size_t i = 0; i < count; ++i) {
    const T* item = items[i];
    if (item == nullptr) {
      segments[i] = Segment{nullptr, 0};
      continue;
    }
    const std::size_t length = lengthOf(*item);
    const auto* data = reinterpret_cast<const std::uint8_t*>(dataOf(*item));
    if (data == nullptr && length != 0) return kStatusInvalidParameter;
    segments[i] = Segment{data, length};
  }
  return STATUS_SUCCESS;
}

template <typename PickT, typename T, typename LengthOf, typename DataOf>
NTSTATUS RunList(const T* const* items, std::size_t count, const DfaImage& dfa, bool* matched, std::uint64_t* result,
                 _DFA_CAPTURE* captures, std::uint32_t captureCount, LengthOf lengthOf, DataOf dataOf) {
  Segment segments[kMaxStrings];
  const NTSTATUS status = MakeSegments(items, count, segments, lengthOf, dataOf);
  if (!NT_SUCCESS(status)) return status;
  return PickT::Run(dfa, segments, count, matched, result, captures, captureCount);
}

const auto kUnicodeLength = [](const UNICODE_STRING& s) { return std::size_t{s.Length} / 2; };
const auto kUnicodeData = [](const UNICODE_STRING& s) { return s.Buffer; };
const auto kHalfLength = [](const _SIZED_BUFFER& b) { return std::size_t{b.Length} / 2; };
const auto kByteLength = [](const _SIZED_BUFFER& b) { return std::size_t{b.Length}; };
const auto kBufferData = [](const _SIZED_BUFFER& b) { return b.Buffer; };

// Runs a matching call on a local result so `matched` is written only on success.
template <typename Call>
NTSTATUS WriteMatchedOnSuccess(bool* matched, Call call) {
  bool local = false;
  const NTSTATUS status = call(&local);
  if (NT_SUCCESS(status) && matched != nullptr) *matched = local;
  return status;
}

}  // namespace

NTSTATUS RunDfaSingleBuffer(const void* buffer, std::uint32_t byteLength, const DfaImage& dfa, bool* matched,
                            std::uint64_t* result, _DFA_CAPTURE* captures, std::uint32_t captureCount) {
  const Segment segment{static_cast<const std::uint8_t*>(buffer), buffer == nullptr ? 0 : std::size_t{byteLength} / 2};
  return PickUtf16::Run(dfa, &segment, 1, matched, result, captures, captureCount);
}

NTSTATUS RunDfaSingleBufferUtf8(const void* buffer, std::uint32_t byteLength, const DfaImage& dfa, bool* matched,
                                std::uint64_t* result, _DFA_CAPTURE* captures, std::uint32_t captureCount) {
  const Segment segment{static_cast<const std::uint8_t*>(buffer), buffer == nullptr ? 0 : std::size_t{byteLength}};
  return PickUtf8::Run(dfa, &segment, 1, matched, result, captures, captureCount);
}

NTSTATUS RunDfaMultiUnicodeStrings(const UNICODE_STRING* const* strings, std::uint8_t count, const DfaImage& dfa,
                                   bool* matched, std::uint64_t* result, _DFA_CAPTURE* captures,
                                   std::uint32_t captureCount) {
  return RunList<PickUtf16>(strings, count, dfa, matched, result, captures, captureCount, kUnicodeLength, kUnicodeData);
}

NTSTATUS RunDfaOnMultipleSizedBuffers(const _SIZED_BUFFER* const* buffers, std::uint8_t count, const DfaImage& dfa,
                                      bool* matched, std::uint64_t* result, _DFA_CAPTURE* captures,
                                      std::uint32_t captureCount) {
  return RunList<PickUtf16>(buffers, count, dfa, matched, result, captures, captureCount, kHalfLength, kBufferData);
}

NTSTATUS RunDfaOnMultipleSizedBuffersUtf8(const _SIZED_BUFFER* const* buffers, std::uint8_t count, const DfaImage& dfa,
                                          bool* matched, std::uint64_t* result, _DFA_CAPTURE* captures,
                                          std::uint32_t captureCount) {
  return RunList<PickUtf8>(buffers, count, dfa, matched, result, captures, captureCount, kByteLength, kBufferData);
}

NTSTATUS RunDfaOnMultipleSizedBuffersBinary(const _SIZED_BUFFER* const* buffers, std::uint8_t count,
                                            const DfaImage& dfa, bool* matched, std::uint64_t* result,
                                            _DFA_CAPTURE* captures, std::uint32_t captureCount) {
  return RunList<PickBytes>(buffers, count, dfa, matched, result, captures, captureCount, kByteLength, kBufferData);
}

NTSTATUS DfaFindMatch(const UNICODE_STRING* string, const DfaImage& dfa, bool* matched, std::uint64_t* result,
                      _DFA_CAPTURE* captures, std::uint32_t captureCount) {
  const UNICODE_STRING* list[1] = {string};
  return WriteMatchedOnSuccess(
      matched, [&](bool* m) { return RunDfaMultiUnicodeStrings(list, 1, dfa, m, result, captures, captureCount); });
}

NTSTATUS DfaFindMatchMultipleStrings(const UNICODE_STRING* const* strings, std::uint32_t count, const DfaImage& dfa,
                                     bool* matched, std::uint64_t* result) {
  if (strings == nullptr || count == 0 || count > kMaxStrings) return kStatusInvalidParameter;
  return WriteMatchedOnSuccess(matched, [&](bool* m) {
    return RunDfaMultiUnicodeStrings(strings, static_cast<std::uint8_t>(count), dfa, m, result, nullptr, 0);
  });
}

NTSTATUS DfaFindMatchMultipleLargeStrings(const _SIZED_BUFFER* const* buffers, std::uint32_t count, const DfaImage& dfa,
                                          bool* matched, std::uint64_t* result, _DFA_CAPTURE* captures,
                                          std::uint32_t captureCount) {
  if (buffers == nullptr || count == 0 || count > kMaxStrings) return kStatusInvalidParameter;
  return WriteMatchedOnSuccess(matched, [&](bool* m) {
    return RunDfaOnMultipleSizedBuffers(buffers, static_cast<std::uint8_t>(count), dfa, m, result, captures,
                                        captureCount);
  });
}

NTSTATUS DfaFindMatchMultipleUtf8(const _SIZED_BUFFER* const* buffers, std::uint32_t count, const DfaImage& dfa,
                                  bool* matched, std::uint64_t* result, _DFA_CAPTURE* captures,
                                  std::uint32_t captureCount) {
  if (buffers == nullptr || count == 0 || count > kMaxStrings) return kStatusInvalidParameter;
  return WriteMatchedOnSuccess(matched, [&](bool* m) {
    return RunDfaOnMultipleSizedBuffersUtf8(buffers, static_cast<std::uint8_t>(count), dfa, m, result, captures,
                                            captureCount);
  });
}

NTSTATUS DfaFindMatchLargeString(std::uint32_t byteLength, const void* buffer, const DfaImage& dfa, bool* matched,
                                 std::uint64_t* result, _DFA_CAPTURE* captures, std::uint32_t captureCount) {
  if (buffer == nullptr && byteLength != 0) return kStatusInvalidParameter;
  return WriteMatchedOnSuccess(
      matched, [&](bool* m) { return RunDfaSingleBuffer(buffer, byteLength, dfa, m, result, captures, captureCount); });
}

NTSTATUS DfaFindMatchUtf8(std::uint32_t byteLength, const void* buffer, const DfaImage& dfa, bool* matched,
                          std::uint64_t* result, _DFA_CAPTURE* captures, std::uint32_t captureCount) {
  if (buffer == nullptr && byteLength != 0) return kStatusInvalidParameter;
  return WriteMatchedOnSuccess(matched, [&](bool* m) {
    return RunDfaSingleBufferUtf8(buffer, byteLength, dfa, m, result, captures, captureCount);
  });
}

NTSTATUS DfaFindMatchLargeStringsBinary(const _SIZED_BUFFER* const* buffers, std::uint32_t count, const DfaImage& dfa,
                                        bool* matched, std::uint64_t* result, _DFA_CAPTURE* captures,
                                        std::uint32_t captureCount) {
  if (buffers == nullptr || count == 0 || count > kMaxStrings) return kStatusInvalidParameter;
  return WriteMatchedOnSuccess(matched, [&](bool* m) {
    return RunDfaOnMultipleSizedBuffersBinary(buffers, static_cast<std::uint8_t>(count), dfa, m, result, captures,
                                              captureCount);
  });
}

std::unique_ptr<DfaAccel> BuildDfaAccel(const DfaImage& dfa, std::size_t maxCells) {
  if (!dfa.Valid() || dfa.Span() < 4) return nullptr;
  const std::uint16_t flags = Load<std::uint16_t>(dfa.header + kHeaderFlags);
  if ((flags & kFlagContainer) != 0 && Load<std::uint16_t>(dfa.header + kHeaderVersion) > 2) return nullptr;
  const bool bytes = InputKind(flags) == kFlagBytes;
  View v;
  if (!NT_SUCCESS(MakeView(dfa, bytes, &v))) return nullptr;

  // The states reachable from state 0 through any entry, and the classes their entries name. A state
  // with a capture program is not tabled: its steps have effects beyond the next state.
  auto accel = std::make_unique<DfaAccel>();
  accel->header = dfa.header;
  std::vector<bool> named(256, false);
  std::vector<std::uint16_t> pending{0};
  std::vector<bool> seen(0x10000, false);
  seen[0] = true;
  while (!pending.empty()) {
    const std::uint16_t state = pending.back();
    pending.pop_back();
    accel->stateOfRow.push_back(state);
    std::uint64_t index = 0;
    if (!IndexOfState(v, state, &index)) continue;
    std::uint32_t e = 0;
    for (std::uint64_t i = index; EntryAt(v, i, &e); ++i) {
      if ((e & kEntryProgram) != 0) return nullptr;
      if ((e & kEntryAccept) == 0) {
        if ((e & kEntryDefault) == 0) named[EntryClass(e)] = true;
        const std::uint16_t target = EntryTarget(e);
        if (target != kTargetDead && !seen[target]) {
          seen[target] = true;
          pending.push_back(target);
        }
      }
      if ((e & kEntryLast) != 0) break;
    }
  }
  // One column per named class, and one for every class no entry names (they step alike).
  std::vector<std::uint8_t> representative;
  for (std::uint32_t c = 0; c < 256; ++c) {
    if (named[c]) {
      accel->columnOfClass[c] = static_cast<std::uint8_t>(representative.size());
      representative.push_back(static_cast<std::uint8_t>(c));
    }
  }
  if (representative.size() < 256) {
    const auto other = static_cast<std::uint8_t>(representative.size());
    for (std::uint32_t c = 0; c < 256; ++c) {
      if (!named[c]) {
        if (representative.size() == other) representative.push_back(static_cast<std::uint8_t>(c));
        accel->columnOfClass[c] = other;
      }
    }
  }
  accel->columns = static_cast<std::uint32_t>(representative.size());
  const std::size_t rows = accel->stateOfRow.size();
  // A cell holds its target row's first cell index in 24 bits.
  if (rows * accel->columns > std::min<std::size_t>(maxCells, DfaAccel::kRowMask)) return nullptr;
  std::uint16_t highest = 0;
  for (const std::uint16_t s : accel->stateOfRow) highest = std::max(highest, s);
  accel->rowOfState.assign(std::size_t{highest} + 1, DfaAccel::kNoRow);
  for (std::size_t r = 0; r < rows; ++r) accel->rowOfState[accel->stateOfRow[r]] = static_cast<std::uint32_t>(r);
  for (std::uint32_t symbol = 0; symbol < 256; ++symbol) {
    accel->lowColumn[symbol] = accel->columnOfClass[ClassOf(v, symbol, bytes)];
  }
  // Every cell comes from the run's own step function.
  accel->cells.resize(rows * accel->columns);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::uint32_t c = 0; c < accel->columns; ++c) {
      RunState rs;
      rs.state = accel->stateOfRow[r];
      bool stop = false;
      Step(v, rs, representative[c], false, 0, 0, stop);
      std::uint32_t cell = DfaAccel::kDead;
      if (rs.state != kDeadState) {
        cell = accel->rowOfState[rs.state] * accel->columns | (stop ? DfaAccel::kStop : 0);
      }
      accel->cells[r * accel->columns + c] = cell;
    }
  }
  return accel;
}

}  // namespace Dfa
