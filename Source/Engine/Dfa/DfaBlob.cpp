#include "Source/Engine/Dfa/DfaBlob.h"

#include <cstring>

#include "Source/Engine/Dfa/DfaFormat.h"
#include "Source/Engine/Dfa/DfaStatus.h"

namespace Dfa {

namespace {

constexpr std::size_t kChainEntrySize = 8;
constexpr std::size_t kRootRoom = 12;
constexpr std::size_t kTableRootRoom = 28;

bool AddOverflows(const std::uint8_t* base, std::uint64_t offset) {
  const auto address = reinterpret_cast<std::uintptr_t>(base);
  return offset > UINTPTR_MAX - address;
}

// Checks one table offset of a single DFA: no overflow, and at least `room` bytes inside the blob.
NTSTATUS CheckTable(const DfaImage& dfa, std::uint32_t offset, std::uint64_t room) {
  if (AddOverflows(dfa.header, offset)) return kStatusOffsetOverflow;
  const std::uint64_t span = dfa.Span();
  if (offset > span || room > span - offset) return kStatusMalformedBlob;
  return STATUS_SUCCESS;
}

NTSTATUS ValidateSingle(const DfaImage& dfa, std::uint8_t minCaptures, std::uint8_t maxCaptures) {
  const std::uint8_t* h = dfa.header;
  if (dfa.Span() < kHeaderV2Size) return kStatusBadHeader;
  const std::uint16_t version = Load<std::uint16_t>(h + kHeaderVersion);
  const std::uint16_t flags = Load<std::uint16_t>(h + kHeaderFlags);
  if (version < 2 || version > 5 || (flags & kFlagContainer) != 0) return kStatusBadHeader;
  if (version > 2 && dfa.Span() < kHeaderSize) return kStatusBadHeader;
  const std::uint8_t captures = h[kHeaderCaptureCount];
  const std::uint8_t rows = h[kHeaderCaptureRows];
  if (captures < minCaptures || captures > maxCaptures || captures > kMaxCaptures) return kStatusBadHeader;
  if (static_cast<std::uint32_t>(rows) * captures > kMaxCaptureRecords) return kStatusBadHeader;

  // Every table lies inside the blob; the class map wholly, the others at least by their first record
  // (their lengths are not in the header: a run checks each read against the blob's end).
  const std::uint16_t mapCount = Load<std::uint16_t>(h + kHeaderMapCount);
  const std::size_t mapEntry = (flags & kInputKindMask) == kFlagCodePoints ? kMapEntry2Size : kMapEntrySize;
  NTSTATUS status = CheckTable(dfa, Load<std::uint32_t>(h + kHeaderClassMap), std::uint64_t{mapCount} * mapEntry);
  if (!NT_SUCCESS(status)) return status;
  status = CheckTable(dfa, Load<std::uint32_t>(h + kHeaderClassBytes), 0);
  if (!NT_SUCCESS(status)) return status;
  const bool v2 = version == 2;
  status = CheckTable(dfa, Load<std::uint32_t>(h + (v2 ? kHeaderV2Transitions : kHeaderTransitions)), 4);
  if (!NT_SUCCESS(status)) return status;
  if (!v2 && (flags & kFlagStateIndex) != 0) {
    status = CheckTable(dfa, Load<std::uint32_t>(h + kHeaderStateIndex), 4);
    if (!NT_SUCCESS(status)) return status;
  }
  return CheckTable(dfa, Load<std::uint32_t>(h + (v2 ? kHeaderV2Programs : kHeaderPrograms)), 0);
}

NTSTATUS ValidateMembers(const DfaImage& dfa, std::size_t offsetsAt, std::uint64_t count, std::uint8_t minCaptures,
                         std::uint8_t maxCaptures) {
  if (offsetsAt > dfa.Span() || count > (dfa.Span() - offsetsAt) / 4) return kStatusMalformedBlob;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint32_t offset = Load<std::uint32_t>(dfa.header + offsetsAt + 4 * i);
    if (AddOverflows(dfa.header, offset)) return kStatusOffsetOverflow;
    if (offset >= dfa.Span()) return kStatusMalformedBlob;
    const NTSTATUS status = ValidateSingle(DfaImage{dfa.header + offset, dfa.end}, minCaptures, maxCaptures);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

bool RangeInside(const std::uint8_t* at, std::size_t room, const std::uint8_t* begin, const std::uint8_t* end) {
  return InsideBlob(at, room, begin, end);
}

}  // namespace

const std::uint8_t* LoadReference(const std::uint8_t* at) {
  const std::uint8_t* pointer = nullptr;
  std::memcpy(&pointer, at, sizeof pointer);
  return pointer;
}

bool InsideBlob(const std::uint8_t* at, std::size_t size, const std::uint8_t* begin, const std::uint8_t* end) {
  const auto a = reinterpret_cast<std::uintptr_t>(at);
  const auto b = reinterpret_cast<std::uintptr_t>(begin);
  const auto e = reinterpret_cast<std::uintptr_t>(end);
  return at != nullptr && a >= b && a <= e && size <= e - a;
}

NTSTATUS FixUpSerializedBuffer(std::uint8_t* buffer, std::uint64_t length, std::uint64_t firstEntry) {
  if (buffer == nullptr || length < kChainEntrySize || firstEntry > length - kChainEntrySize) {
    return kStatusMalformedBlob;
  }
  std::uint64_t at = firstEntry;
  for (;;) {
    const std::uint32_t target = Load<std::uint32_t>(buffer + at);
    const std::uint32_t next = Load<std::uint32_t>(buffer + at + 4);
    if (target >= length) return kStatusMalformedBlob;
    if (next != 0) {
      // Entries only move forward, and the next one must fit wholly before the end.
      if (next < kChainEntrySize || next >= length - kChainEntrySize) return kStatusMalformedBlob;
      if (at + next > length - kChainEntrySize) return kStatusMalformedBlob;
    }
    const std::uint8_t* pointer = target == 0 ? nullptr : buffer + target;
    std::memcpy(buffer + at, &pointer, sizeof pointer);
    if (next == 0) return STATUS_SUCCESS;
    at += next;
  }
}

NTSTATUS FixupBlob(std::uint64_t length, std::uint8_t* blob, std::uint16_t expectedType) {
  if (blob == nullptr || length < kBlobHeaderSize) return kStatusMalformedBlob;
  if (Load<std::uint32_t>(blob + kBlobMagicOffset) != kBlobMagic ||
      Load<std::uint16_t>(blob + kBlobVersionOffset) != kBlobVersion ||
      Load<std::uint16_t>(blob + kBlobTypeOffset) != expectedType) {
    return kStatusMalformedBlob;
  }
  return FixUpSerializedBuffer(blob, length, kBlobRootOffset);
}

NTSTATUS FixupAndValidateDynPattBlob(std::uint64_t length, std::uint8_t* blob, PatternTable* table) {
  const NTSTATUS status = FixupBlob(length, blob, kBlobTypePatternTable);
  if (!NT_SUCCESS(status)) return status;
  const std::uint8_t* end = blob + length;
  const std::uint8_t* root = LoadReference(blob + kBlobRootOffset);
  if (!RangeInside(root, kRootRoom, blob, end)) return kStatusMalformedBlob;
  if (table != nullptr) *table = PatternTable{root, blob, end};
  return STATUS_SUCCESS;
}

bool FixupAndValidateStringDfaBlob(std::uint64_t length, std::uint8_t* blob, std::uint32_t versionCount,
                                   const std::uint16_t* preferredVersions, std::uint16_t expectedType,
                                   StringDfaEntry* chosen) {
  if (!NT_SUCCESS(FixupBlob(length, blob, expectedType))) return false;
  const std::uint8_t* end = blob + length;
  const std::uint8_t* root = LoadReference(blob + kBlobRootOffset);
  if (!RangeInside(root, kRootRoom, blob, end)) return false;
  const std::uint32_t count = Load<std::uint32_t>(root);
  const std::uint8_t* entries = LoadReference(root + 4);
  if (!RangeInside(entries, kRootRoom, blob, end) || versionCount == 0 || preferredVersions == nullptr) return false;

  for (std::uint32_t v = 0; v < versionCount; ++v) {
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint8_t* entry = entries + std::size_t{i} * kStringDfaEntrySize;
      // An entry array that runs past the blob ends like a zero tag.
      if (!RangeInside(entry, kStringDfaEntrySize, blob, end)) break;
      const std::uint32_t tag = Load<std::uint32_t>(entry);
      if (tag == 0) break;
      const std::uint8_t* header = LoadReference(entry + 4);
      if (!RangeInside(header, kTableRootRoom, blob, end)) return false;
      if (Load<std::uint16_t>(header + kHeaderVersion) != preferredVersions[v]) continue;
      const DfaImage dfa{header, end};
      if (!NT_SUCCESS(DfaValidateConfig(dfa, 0, 0))) continue;
      if (chosen != nullptr) *chosen = StringDfaEntry{entry, tag, dfa};
      return true;
    }
  }
  return false;
}

namespace {

// The multimatch and substitution tables share their frame: a root count and 24-byte entries from
// byte 4 of the root.
template <typename CheckEntry>
NTSTATUS ValidateEntryTable(std::uint64_t length, std::uint8_t* blob, std::uint16_t type, std::size_t entrySize,
                            const std::uint8_t** root, CheckEntry check) {
  NTSTATUS status = FixupBlob(length, blob, type);
  if (!NT_SUCCESS(status)) return status;
  const std::uint8_t* end = blob + length;
  *root = LoadReference(blob + kBlobRootOffset);
  if (!RangeInside(*root, kTableRootRoom, blob, end)) return kStatusMalformedBlob;
  const std::uint32_t count = Load<std::uint32_t>(*root);
  if (std::uint64_t{count} * entrySize > static_cast<std::uint64_t>(end - (*root + 4))) return kStatusMalformedBlob;
  for (std::uint32_t i = 0; i < count; ++i) {
    status = check(*root + 4 + std::size_t{i} * entrySize, blob, end);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS FixupAndValidateMultimatchDfaBlob(std::uint64_t length, std::uint8_t* blob, MultimatchTable* table) {
  const std::uint8_t* root = nullptr;
  const NTSTATUS status = ValidateEntryTable(
      length, blob, kBlobTypeMultimatchTable, kMultimatchEntrySize, &root,
      [](const std::uint8_t* entry, const std::uint8_t* begin, const std::uint8_t* end) -> NTSTATUS {
        const std::uint32_t results = Load<std::uint32_t>(entry);
        const std::uint8_t* resultTable = LoadReference(entry + 4);
        const std::uint8_t* header = LoadReference(entry + 16);
        if (!RangeInside(resultTable, kRootRoom, begin, end) || !RangeInside(header, kTableRootRoom, begin, end)) {
          return kStatusMalformedBlob;
        }
        // Every result record an entry announces lies inside the blob.
        if (std::uint64_t{results} * kMatchResultSize > static_cast<std::uint64_t>(end - resultTable)) {
          return kStatusMalformedBlob;
        }
        return DfaValidateConfig(DfaImage{header, end}, 0, 0);
      });
  if (!NT_SUCCESS(status)) return status;
  if (table != nullptr) *table = MultimatchTable{Load<std::uint32_t>(root), root + 4, blob + length};
  return STATUS_SUCCESS;
}

NTSTATUS FixupAndValidateStringSubstitutionDfaBlob(std::uint64_t length, std::uint8_t* blob) {
  const std::uint8_t* root = nullptr;
  return ValidateEntryTable(
      length, blob, kBlobTypeSubstitutionTable, kSubstitutionEntrySize, &root,
      [](const std::uint8_t* entry, const std::uint8_t* begin, const std::uint8_t* end) -> NTSTATUS {
        const std::uint8_t* header = LoadReference(entry + 4);
        const std::uint8_t captures = entry[12];
        const std::uint8_t* replacement = LoadReference(entry + 16);
        if (!RangeInside(replacement, kReplacementMinSize, begin, end) ||
            !RangeInside(header, kTableRootRoom, begin, end)) {
          return kStatusMalformedBlob;
        }
        return DfaValidateConfig(DfaImage{header, end}, captures, captures);
      });
}

NTSTATUS DfaValidateConfig(const DfaImage& dfa, std::uint8_t minCaptures, std::uint8_t maxCaptures) {
  if (!dfa.Valid() || dfa.Span() < 4) return kStatusMalformedBlob;
  const std::uint16_t version = Load<std::uint16_t>(dfa.header + kHeaderVersion);
  const std::uint16_t flags = Load<std::uint16_t>(dfa.header + kHeaderFlags);
  if (version >= 4 && (flags & kFlagReserved) != 0) return kStatusUnsupported;
  if ((flags & kFlagContainer) == 0) return ValidateSingle(dfa, minCaptures, maxCaptures);
  if (version < 3) return kStatusUnsupported;
  if ((flags & kFlagGates) != 0) {
    if (dfa.Span() < kContainerGateOffsets) return kStatusMalformedBlob;
    const std::uint64_t total = std::uint64_t{Load<std::uint32_t>(dfa.header + kContainerCount)} +
                                Load<std::uint32_t>(dfa.header + kContainerMainCount);
    return ValidateMembers(dfa, kContainerGateOffsets, total, minCaptures, maxCaptures);
  }
  if (dfa.Span() < kContainerOffsets) return kStatusMalformedBlob;
  const std::uint32_t count = Load<std::uint32_t>(dfa.header + kContainerCount);
  if (count == 0) return kStatusUnsupported;
  return ValidateMembers(dfa, kContainerOffsets, count, minCaptures, maxCaptures);
}

MatchResultValues FetchValuesFromBlobTable(const std::uint8_t* resultTable, std::uint32_t index) {
  const std::uint8_t* record = resultTable + std::size_t{index} * kMatchResultSize;
  return MatchResultValues{Load<std::uint32_t>(record), Load<std::uint16_t>(record + 4),
                           Load<std::uint32_t>(record + 6), Load<std::uint16_t>(record + 10)};
}

std::uint32_t MultimatchTable::ResultCount(std::uint32_t i) const {
  return Load<std::uint32_t>(entries + std::size_t{i} * kMultimatchEntrySize);
}
const std::uint8_t* MultimatchTable::ResultTable(std::uint32_t i) const {
  return LoadReference(entries + std::size_t{i} * kMultimatchEntrySize + 4);
}
DfaImage MultimatchTable::DfaAt(std::uint32_t i) const {
  return DfaImage{LoadReference(entries + std::size_t{i} * kMultimatchEntrySize + 16), end};
}

}  // namespace Dfa
